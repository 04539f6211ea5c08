// The C++ face of libspkdrv from C++17: renders a song to raw float PCM at
// 48,000 Hz, as spkdrv_embed_render SONG OUT.raw f32 does.
//   spkdrv_embed_render_cpp SONG OUT.raw
#include <spkdrv/player.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SONG OUT.raw\n", argv[0]);
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> song((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    spkdrv::Player player(song);
    std::ofstream out(argv[2], std::ios::binary);
    std::vector<float> buf(4096);
    std::size_t got;
    while ((got = player.render(buf.data(), buf.size())) > 0)
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(got * sizeof(float)));
    if (player.result() != SPKDRV_END_OF_SONG || !out) {
      std::fprintf(stderr, "%s: %s\n", argv[2], player.message().c_str());
      return 2;
    }
  } catch (const spkdrv::Error& e) {
    std::fprintf(stderr, "%s: %s (%s)\n", argv[1], e.what(), spkdrv_result_text(e.code()));
    return 2;
  }
  return 0;
}
