// tekervo-server: serves Tekervo's page and hosts rooms for online play. The settings come from
// the command line; the page is read and compressed once, at start.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "server.h"
#include "settings.h"

int main(int argc, char** argv) {
  using namespace tekervo::server;
  const Parsed parsed = ParseSettings(argc, argv);
  if (!parsed.error.empty()) {
    std::cerr << "tekervo-server: " << parsed.error << '\n';
    return 2;
  }
  if (parsed.help) {
    std::cout << Usage();
    return 0;
  }
  if (parsed.version) {
    std::cout << "tekervo-server " TEKERVO_VERSION " (protocol " << int(tekervo::wire::kVersion)
              << ")\n";
    return 0;
  }
  const Settings& settings = parsed.settings;

  std::error_code missing;
  if (!std::filesystem::is_regular_file(settings.page, missing)) {
    std::cerr << "tekervo-server: no page at " << settings.page
              << " (make web builds it; --page names another)\n";
    return 1;
  }
  std::ifstream in(settings.page, std::ios::binary);
  std::string html{std::istreambuf_iterator<char>(in), {}};
  if (!in.is_open() || in.bad()) {
    std::cerr << "tekervo-server: cannot read the page " << settings.page << '\n';
    return 1;
  }
  std::string error;
  std::optional<Page> page = MakePage(std::move(html), error);
  if (!page) {
    std::cerr << "tekervo-server: the page " << settings.page << ' ' << error << '\n';
    return 1;
  }

  // A thousand rooms of peers need more descriptors than the usual soft limit of 1024.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  return Serve(settings, std::move(*page), std::cout, std::cerr);
}
