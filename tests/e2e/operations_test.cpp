// The alerting rules and the dashboard in contrib/ name only metrics the shipped binary exports:
// every expression is read, and each metric name in it is looked up in /metrics of a sharded bot
// talking to the fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_world.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/signing_key.hpp"

namespace marzipan::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::filesystem::path contrib = MARZIPAN_CONTRIB_DIR;
const std::string listening_line = "Health check and metrics listening on http://127.0.0.1:";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool name_char(char c) { return name_start(c) || std::isdigit(static_cast<unsigned char>(c)); }

// The metric names a PromQL expression selects: identifiers that are not functions, keywords,
// label names of by/without/on/ignoring/group_left/group_right lists, Grafana's $variables, or
// inside strings, label matchers or range brackets.
std::set<std::string> metric_names(std::string_view expr) {
  // With the aggregations, which may stand before their `by (...)`.
  static const std::set<std::string, std::less<>> keywords = {
      "and",    "or",    "unless",       "bool",    "offset", "inf",     "nan",   "Inf",
      "NaN",    "atan2", "sum",          "min",     "max",    "avg",     "group", "stddev",
      "stdvar", "count", "count_values", "bottomk", "topk",   "quantile"};
  static const std::set<std::string, std::less<>> label_lists = {
      "by", "without", "on", "ignoring", "group_left", "group_right"};
  std::set<std::string> names;
  std::size_t i = 0;
  const auto skip_past = [&](char close) {
    while (i < expr.size() && expr[i] != close) {
      if (expr[i] == '"' || expr[i] == '\'') {
        const char quote = expr[i++];
        while (i < expr.size() && expr[i] != quote) i += expr[i] == '\\' ? 2 : 1;
      }
      ++i;
    }
    ++i;
  };
  while (i < expr.size()) {
    const char c = expr[i];
    if (c == '"' || c == '\'' || c == '`') {
      ++i;
      skip_past(c);
    } else if (c == '{') {
      ++i;
      skip_past('}');
    } else if (c == '[') {
      ++i;
      skip_past(']');
    } else if (c == '$') {  // a Grafana variable, such as $__rate_interval
      ++i;
      while (i < expr.size() && name_char(expr[i])) ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {  // 0.99, 1e6, 5m
      while (i < expr.size() && (name_char(expr[i]) || expr[i] == '.')) ++i;
    } else if (name_start(c)) {
      const std::size_t start = i;
      while (i < expr.size() && name_char(expr[i])) ++i;
      const std::string word(expr.substr(start, i - start));
      std::size_t next = i;
      while (next < expr.size() && std::isspace(static_cast<unsigned char>(expr[next]))) ++next;
      const bool called = next < expr.size() && expr[next] == '(';
      if (label_lists.contains(word)) {
        if (called) {
          i = next + 1;
          skip_past(')');
        }
      } else if (!called && !keywords.contains(word)) {
        names.insert(word);
      }
    } else {
      ++i;
    }
  }
  return names;
}

// The expressions of a rules file: each `expr:` value, on its line or as the block under it.
std::vector<std::string> rule_expressions(const std::string& yaml) {
  std::vector<std::string> expressions;
  std::istringstream lines(yaml);
  std::string line;
  std::optional<std::size_t> block_indent;
  while (std::getline(lines, line)) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (block_indent) {
      if (indent == std::string::npos || indent > *block_indent) {
        if (indent == std::string::npos) continue;
        if (!expressions.back().empty()) expressions.back() += ' ';
        expressions.back() += line.substr(indent);
        continue;
      }
      block_indent.reset();
    }
    if (indent == std::string::npos || line.compare(indent, 5, "expr:") != 0) continue;
    std::string value = line.substr(indent + 5);
    value.erase(0, value.find_first_not_of(' '));
    if (value.starts_with('|') || value.starts_with('>')) {
      block_indent = indent;
      expressions.emplace_back();
    } else {
      expressions.push_back(value);
    }
  }
  return expressions;
}

std::size_t rule_count(const std::string& yaml) {
  std::size_t count = 0;
  for (const std::string key : {"- alert:", "- record:"})
    for (auto at = yaml.find(key); at != std::string::npos; at = yaml.find(key, at + 1)) ++count;
  return count;
}

// Every "expr" of a dashboard's panels, and the series of its label_values(...) variables.
void dashboard_expressions(const boost::json::value& value, std::vector<std::string>& out) {
  if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      if (const auto* text = member.if_string(); text && (key == "expr" || key == "definition")) {
        std::string expr(*text);
        if (key == "definition") {
          // label_values(SERIES, LABEL): only SERIES selects metrics.
          if (!expr.starts_with("label_values(")) continue;
          const auto comma = expr.rfind(',');
          expr = comma == std::string::npos ? "" : expr.substr(13, comma - 13);
        }
        out.push_back(expr);
      } else {
        dashboard_expressions(member, out);
      }
    }
  } else if (const auto* array = value.if_array()) {
    for (const auto& element : *array) dashboard_expressions(element, out);
  }
}

// The series names an exposition text makes queryable, from its TYPE lines: a histogram's
// _bucket, _sum and _count (never its bare name), a summary's quantiles, _sum and _count, a
// counter under its own name and with _total, a gauge under its name.
std::set<std::string> exported_names(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string hash, keyword, name, type;
    if (!(fields >> hash >> keyword >> name >> type) || hash != "#" || keyword != "TYPE") continue;
    if (type == "histogram") {
      names.insert({name + "_bucket", name + "_sum", name + "_count"});
    } else if (type == "summary") {
      names.insert({name, name + "_sum", name + "_count"});
    } else if (type == "counter") {
      names.insert(name.ends_with("_total") ? name : name + "_total");
    } else {
      names.insert(name);
    }
  }
  return names;
}

// The names of the samples an exposition text holds.
std::set<std::string> sample_names(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

TEST(Operations, TheExpressionReaderFindsMetricNamesOnly) {
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {R"(histogram_quantile(0.99, sum by (job, le) (rate(a_bucket{x="y(", le!="1"}[5m]))) > 2)",
       {"a_bucket"}},
      {R"(a / on(instance) group_left(pod) b offset 5m and bool c unless d)", {"a", "b", "c", "d"}},
      {R"(sum without (kind) (rate(e_total{job=~"$job"}[$__rate_interval])) * 1e3)", {"e_total"}},
      {R"q(label_replace(f, "dst", "$1", "src", "(.*)") or vector(0))q", {"f"}},
      {R"(resets(process_cpu_seconds_total[1h]) >= 3)", {"process_cpu_seconds_total"}},
  };
  for (const auto& [expr, names] : cases) EXPECT_EQ(metric_names(expr), names) << expr;

  EXPECT_THAT(rule_expressions("  - alert: A\n    expr: a > 1\n    for: 5m\n"
                               "  - alert: B\n    expr: |\n      b\n        / c\n    labels: {}\n"),
              ElementsAre("a > 1", "b / c"));

  const std::string text =
      "# TYPE h histogram\nh_bucket{le=\"1\"} 0\nh_sum 0\nh_count 0\n"
      "# TYPE c_total counter\nc_total 1\n# TYPE g gauge\ng 2\n";
  EXPECT_EQ(exported_names(text), sample_names(text));
  EXPECT_FALSE(exported_names(text).contains("h"));
}

// A sharded bot (it asks gateway/bot, so the identify budget is exported) with the listener.
class RunningBot : public ::testing::Test {
 protected:
  std::string scrape() {
    world.set_bot_settings({{"MARZIPAN_METRICS_ADDR", "127.0.0.1:0"}, {"MARZIPAN_SHARD", "0/1"}});
    if (!world.start_and_wait_running()) return "";
    const auto port = port_after(world.bot().standard_output(), listening_line);
    if (!port) return "";
    const auto answer = http_get(*port, "/metrics");
    return answer && answer->status == 200 ? answer->body : "";
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "bot " << world.bot().transcript();
  }
  FakeWorld world;
};

TEST_F(RunningBot, EveryMetricTheRulesAndTheDashboardNameIsExported) {
  const std::string text = scrape();
  ASSERT_FALSE(text.empty());
  std::set<std::string> exported = exported_names(text);
  // The bot writes every sample under a family it typed.
  for (const auto& sample : sample_names(text)) EXPECT_TRUE(exported.contains(sample)) << sample;
  EXPECT_TRUE(exported.contains("marzipan_gateway_identify_remaining")) << text;
  // Written by Prometheus itself for each target it scrapes.
  exported.insert("up");

  const std::string rules = read_text(contrib / "prometheus" / "marzipan.rules.yaml");
  std::vector<std::string> expressions = rule_expressions(rules);
  ASSERT_EQ(expressions.size(), rule_count(rules));
  ASSERT_GE(expressions.size(), 10u);
  const std::size_t from_rules = expressions.size();
  dashboard_expressions(boost::json::parse(read_text(contrib / "grafana" / "marzipan.json")),
                        expressions);
  ASSERT_GE(expressions.size() - from_rules, 20u);

  std::set<std::string> used;
  for (const auto& expr : expressions) {
    const auto names = metric_names(expr);
    EXPECT_FALSE(names.empty()) << expr;
    for (const auto& name : names) {
      EXPECT_TRUE(exported.contains(name)) << name << " in " << expr;
      used.insert(name);
    }
  }
  // The dashboard's rows: gateway, answers, REST, pictures, shared cache, process.
  for (const std::string name :
       {"marzipan_gateway_ready", "marzipan_gateway_heartbeat_round_trip_seconds",
        "marzipan_reply_latency_seconds_bucket", "marzipan_rest_rate_limited_total",
        "marzipan_image_lookups_total", "marzipan_shared_cache_errors_total",
        "process_resident_memory_bytes", "process_cpu_seconds_total"})
    EXPECT_TRUE(used.contains(name)) << name;
}

// The identify budget's gauge has the answer's value; an unsharded bot, which never asks, has
// no such series rather than a 0 that would read as a spent budget.
TEST_F(RunningBot, TheIdentifyBudgetIsTheGatewayBotAnswersLessItsIdentifies) {
  world.discord.set_session_start_limit(
      R"({"total":1000,"remaining":37,"reset_after":60000,"max_concurrency":1})");
  const std::string text = scrape();
  EXPECT_THAT(text, ::testing::HasSubstr("\nmarzipan_gateway_identify_remaining 36\n"));

  FakeWorld unsharded;
  unsharded.set_bot_settings({{"MARZIPAN_METRICS_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(unsharded.start_and_wait_running()) << unsharded.bot().transcript();
  const auto port = port_after(unsharded.bot().standard_output(), listening_line);
  ASSERT_TRUE(port);
  const auto answer = http_get(*port, "/metrics");
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer->body,
              ::testing::Not(::testing::HasSubstr("marzipan_gateway_identify_remaining ")));
}

// A process without a gateway session answers /healthz ok, and its ready gauge says the same, so
// a shard-down alert never fires for an interactions server.
TEST(Operations, AGatewaylessProcessIsReady) {
  FakeWorld world;
  const SigningKey signer;
  world.write_file("auth.json", R"([{"discord":")" + std::string(world_token) +
                                    R"(","imgur":"","wolfram":"","discord_public_key":")" +
                                    signer.public_hex() + R"("}])");
  world.set_bot_settings({{"MARZIPAN_GATEWAY", "off"},
                          {"MARZIPAN_DISCORD_API", "10"},
                          {"MARZIPAN_COMMANDS", "slash"},
                          {"MARZIPAN_INTERACTIONS_ADDR", "127.0.0.1:0"},
                          {"MARZIPAN_METRICS_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(world.start_and_wait_running()) << world.bot().transcript();
  const auto port = port_after(world.bot().standard_output(), listening_line);
  ASSERT_TRUE(port) << world.bot().standard_output();
  const auto health = http_get(*port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto metrics = http_get(*port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("\nmarzipan_gateway_ready 1\n"));
}

}  // namespace
}  // namespace marzipan::testing
