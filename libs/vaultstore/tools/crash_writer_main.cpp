// vaultstore_crash_writer <copy folder> <vault id>
//
// Opens the copy's store and rewrites its files in a loop, for ever, through
// the store's write. Prints "ready" once every file has been written, so a
// test can then kill it at any moment and check what it left behind.
#include "crash_content.hpp"

#include "vaultstore/store.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vs = tarnelo::vaultstore;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vaultstore_crash_writer <copy folder> <vault id>\n");
    return 2;
  }
  auto vault = tarnelo::contracts::VaultId::parse(argv[2]);
  if (!vault) {
    std::fprintf(stderr, "not a vault id: %s\n", argv[2]);
    return 2;
  }
  auto registry = vs::new_store_registry();
  auto store = vs::open_and_register(*registry, *vault, argv[1]);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", tarnelo::contracts::store_error_text(store.error()).c_str());
    return 1;
  }
  // Carry on from the generations already on disk, so every run writes new bytes.
  std::uint64_t gen = 1;
  for (int f = 0; f < vs::crash::kFiles; ++f) {
    if (auto r = registry->read_store_file(*vault, vs::crash::file_name(f))) {
      auto bytes = vs::read_to_end(*r->content);
      if (bytes) {
        std::string text(bytes->begin(), bytes->end());
        if (auto g = vs::crash::generation_of(f, text); g && *g >= gen) gen = *g + 1;
      }
    }
  }
  bool announced = false;
  for (;; ++gen) {
    for (int f = 0; f < vs::crash::kFiles; ++f) {
      auto written = registry->write_store_file(*vault, vs::crash::file_name(f),
                                                vs::content_from_text(vs::crash::content(f, gen)), vs::WriteOptions{});
      if (!written) {
        std::fprintf(stderr, "write: %s\n", tarnelo::contracts::store_error_text(written.error()).c_str());
        return 1;
      }
    }
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
  }
}
