#include "app/listener_caps.hpp"

#include <string>
#include <vector>

#include "net/http_listener.hpp"
#include "util/log.hpp"

namespace marzipan::app {

ListenerCaps listener_caps(const Options& options, std::uint64_t descriptor_limit) {
  ListenerCaps caps;
  // At the interactions address the one listener serves the status paths too.
  const bool status =
      options.metrics_address && options.metrics_address != options.interactions_address;
  const bool interactions = options.interactions_address.has_value();
  std::vector<std::size_t> wanted;
  if (interactions) wanted.push_back(caps.interactions);
  if (status) wanted.push_back(caps.status);
  const std::vector<std::size_t> cut = net::connection_caps(descriptor_limit, wanted);
  if (cut == wanted) return caps;

  std::size_t total = 0;
  for (const std::size_t cap : wanted) total += cap;
  std::string text = "a limit of " + std::to_string(descriptor_limit) +
                     " open descriptors leaves too few for the listeners' " +
                     std::to_string(total) + " connections: at most ";
  if (interactions) {
    caps.interactions = cut.front();
    text += std::to_string(caps.interactions) + " on the interactions listener";
  }
  if (status) {
    caps.status = cut.back();
    text += std::string(interactions ? " and " : "") + std::to_string(caps.status) +
            " on the status listener";
  }
  log_error("listeners", text + "; raise the hard limit (LimitNOFILE=, ulimit -Hn)");
  return caps;
}

}  // namespace marzipan::app
