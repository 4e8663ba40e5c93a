// Process entry: `--cmd` as the first argument runs one command headless;
// anything else starts the desktop application.
#include "app/headless.hpp"
#include "runtime/cores.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The window (GTK, WebKitGTK and the shell around them) is a module beside
// the program, loaded only here: linking those libraries costs a headless
// command more than most of its work.
int run_desktop(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path module = (ec ? std::filesystem::path(argv[0]) : self).parent_path() / "tarnelo_desktop.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  using Run = int (*)(int, char**);
  Run run = handle ? reinterpret_cast<Run>(::dlsym(handle, "tarnelo_run_shell")) : nullptr;
  if (!run) {
    const char* why = ::dlerror();
    std::string line = "tarnelo: the desktop cannot be loaded: " + std::string(why ? why : module.string()) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Threads (the tunnel's among them) may still use OpenSSL while the process
  // ends; its exit-time clean-up would free the algorithms under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  tarnelo::platform::runtime::bound_malloc_arenas();
  if (argc >= 2 && std::string_view(argv[1]) == "--cmd") return tarnelo::app::headless_main(argc, argv);
  return run_desktop(argc, argv);
}
