// zidari-make-image FILE SIZE [SEED]: a deterministic sample firmware image whose vector table
// carries the checksum that makes the boot loader start it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: zidari-make-image FILE SIZE [SEED]\n");
        return 2;
    }
    const long size = std::strtol(argv[2], nullptr, 0);
    if (size < 32 || size > 32768) {
        std::fprintf(stderr, "zidari-make-image: SIZE must be from 32 to 32768\n");
        return 2;
    }
    std::mt19937 random(argc == 4 ? std::uint32_t(std::strtoul(argv[3], nullptr, 0)) : 2026u);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
    for (auto& byte : image)
        byte = std::uint8_t(random());

    auto word = [&](std::size_t at) {
        return std::uint32_t(image[at]) | std::uint32_t(image[at + 1]) << 8 |
               std::uint32_t(image[at + 2]) << 16 | std::uint32_t(image[at + 3]) << 24;
    };
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < 32; at += 4)
        if (at != 0x14) sum += word(at);
    // The reserved vector at 0x14 makes the eight add up to 0.
    const std::uint32_t fix = 0u - sum;
    for (int i = 0; i < 4; ++i)
        image[0x14 + std::size_t(i)] = std::uint8_t(fix >> (8 * i));

    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out) {
        std::fprintf(stderr, "zidari-make-image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
