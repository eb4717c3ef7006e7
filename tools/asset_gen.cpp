// kelvo_asset_gen <built-pages-folder> <output.cpp>
// Turns the web build's output into the EMBEDDED_ASSETS table.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "asset_bundle.h"

int main(int argc, char** argv) {
  // A wrong argument count exits with 2, apart from 1 for a failed run.
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvo_asset_gen <built-pages-folder> <output.cpp>\n");
    return 2;
  }
  try {
    const kelvo::tools::Bundle bundle = kelvo::tools::collect_bundle(argv[1]);
    const std::string text = kelvo::tools::emit_cpp(bundle);
    const std::filesystem::path out = argv[2];
    // Writing to a .tmp file and renaming keeps a failed write from leaving a partial file under
    // the output name.
    const std::filesystem::path tmp = out.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      // Checking the flush catches a write error before the rename can publish the file.
      if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_asset_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
