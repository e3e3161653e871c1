// Placeholder until the image sources land: nothing is ever found.
#include "images/images.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "settings.hpp"

namespace marzipan::images {

void build_redditbooru_sources() {}

void make_cache_directory() {
  struct stat status {};
  const std::string path{settings::cache_location};
  if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) ::mkdir(path.c_str(), 0777);
}

std::future<std::string> get_image(std::string) {
  std::promise<std::string> none;
  none.set_value({});
  return none.get_future();
}

}  // namespace marzipan::images
