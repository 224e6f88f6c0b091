// The ADPCM block decoder: the emulation on each kernel the processor runs, and the exact paths
// alone, on blocks encoded from realistic sound and on random blocks; with how many blocks the
// guard sends to the exact path.
#include <benchmark/benchmark.h>

#include <string>

#include "adpcm/probes.hpp"
#include "adpcm_encoder.hpp"

namespace {

// Times the block decoder on two fixed inputs. Every pair of input and kernel is registered as a
// benchmark during static initialisation, and decode later receives its path, kernel and block
// source as arguments. The inputs are built on first use and then shared, so all runs on one input
// decode the same bytes and their figures can be compared.
const kwq::Bytes& realistic_blocks() {
  static const kwq::Bytes blocks =
      kwq::encode_adpcm(kwq::realistic_sound(128 * druvisk::ADPCM_BLOCK_SAMPLES, 1));
  return blocks;
}

const kwq::Bytes& random_blocks() {
  static const kwq::Bytes blocks = kwq::random_adpcm_blocks(128, 3);
  return blocks;
}

void decode(benchmark::State& state, druvisk::AdpcmPath path, const druvisk::AdpcmKernel& kernel,
            const kwq::Bytes& (*blocks)()) {
  // Only the emulated path calls the kernel; the exact paths ignore it, so they need no check
  // here.
  if (path == druvisk::AdpcmPath::emulated && !kernel.runs_here()) {
    state.SkipWithError("the processor lacks this kernel");
    return;
  }
  // Fetched before the timed loop, because the first call builds the blocks.
  const kwq::Bytes& in = blocks();
  const std::size_t count = in.size() / druvisk::ADPCM_BLOCK_SIZE;
  std::vector<std::uint8_t> pcm(count * druvisk::ADPCM_BLOCK_PCM_BYTES);
  std::size_t redone = 0;
  for (auto _ : state) {
    redone = druvisk::decode_adpcm_blocks_with(path, kernel, in, pcm);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * count * druvisk::ADPCM_BLOCK_SAMPLES));
  // Each round decodes the same blocks, so the last round's count stands for all: 32 of 128 blocks
  // redone gives 0.25.
  state.counters["redone"] = static_cast<double>(redone) / static_cast<double>(count);
}

void register_all() {
  const struct {
    const char* name;
    const kwq::Bytes& (*blocks)();
  } inputs[] = {{"realistic", realistic_blocks}, {"random", random_blocks}};
  for (const auto& input : inputs) {
    for (const druvisk::AdpcmKernel& kernel : druvisk::ADPCM_KERNELS) {
      benchmark::RegisterBenchmark(
          (std::string("BM_Decode/") + input.name + "/" + kernel.name).c_str(), decode,
          druvisk::AdpcmPath::emulated, kernel, input.blocks);
    }
#if DRUVISK_HAVE_X87
    benchmark::RegisterBenchmark((std::string("BM_Decode/") + input.name + "/x87 alone").c_str(),
                                 decode, druvisk::AdpcmPath::x87, druvisk::adpcm_tool_kernel(),
                                 input.blocks);
#endif
    benchmark::RegisterBenchmark(
        (std::string("BM_Decode/") + input.name + "/integers alone").c_str(), decode,
        druvisk::AdpcmPath::integer, druvisk::adpcm_tool_kernel(), input.blocks);
  }
}

// The comma expression gives the void call a value, so that initialising this constant runs the
// registration.
const int registered = (register_all(), 0);

}  // namespace
