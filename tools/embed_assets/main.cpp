// vyr_embed_assets OUTPUT DIR NAME...: reads each named file of DIR and writes to OUTPUT the C++ source of the
// embedded-asset record, each file keyed "/" + NAME.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "embed.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: vyr_embed_assets OUTPUT DIR NAME...\n";
        return 2;
    }
    const std::string dir = argv[2];
    std::vector<vyr::embed::PageFile> files;
    for (int i = 3; i < argc; ++i) {
        const std::string path = dir + "/" + argv[i];
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        if (in) bytes << in.rdbuf();
        if (!in || in.bad()) {
            std::cerr << "vyr_embed_assets: cannot read " << path << "\n";
            return 1;
        }
        files.push_back({std::string("/") + argv[i], std::move(bytes).str()});
    }
    auto source = vyr::embed::generate_source(files);
    if (!source) {
        std::cerr << "vyr_embed_assets: " << source.error() << "\n";
        return 1;
    }
    // Written beside and renamed, so that an interrupted build never leaves a half-written source behind.
    const std::string output = argv[1];
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!(out << *source) || !out.flush()) {
            std::cerr << "vyr_embed_assets: cannot write " << temporary << "\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        std::cerr << "vyr_embed_assets: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
