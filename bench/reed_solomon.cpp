// Reed-Solomon encoding and recovery of a frame's chunks: our coder against
// Intel ISA-L's erasure coding on the same data.
//
// Shapes: 100 and 200 data chunks of 1200 bytes with 10 % parity. Encoding
// takes the coding matrix from the cache as the parity builder does per frame
// (ISA-L's tables are built once, outside the loop). Recovery loses as many
// data chunks as there are parity symbols, spread over the frame, and does the
// whole per-frame work on both sides: solving the erasure pattern, expanding
// the multiplication tables and rebuilding the lost chunks (ISA-L: the usual
// k × k submatrix inversion with gf_invert_matrix, ec_init_tables,
// ec_encode_data). Both codes are MDS codes of the same shape; ISA-L uses its
// Cauchy matrix, since its Vandermonde one is not invertible for every
// pattern at these sizes.
//
// Ends with one line per figure, then the lowest as the headline:
//   ratio reed-solomon: <our throughput ÷ ISA-L's> (goal >= 0.5)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "transport/wire/gf256_dot_product.hpp"
#include "transport/wire/reed_solomon.hpp"

#ifdef QEL_HAVE_ISAL
#include <isa-l/erasure_code.h>
#endif

namespace {

using qel::transport::RSShare;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunkBytes = 1200;
constexpr std::size_t kShapes[] = {100, 200};

struct Workload {
  std::size_t k = 0;
  std::size_t p = 0;
  std::vector<Bytes> data;
  std::vector<Bytes> parity;  // ours
  std::vector<std::size_t> lost;
  std::vector<std::span<const std::uint8_t>> dataSpans;
  std::vector<RSShare> shares;  // data with the lost chunks absent, and our parity

  explicit Workload(std::size_t dataCount) : k(dataCount), p(dataCount / 10) {
    std::mt19937 random(static_cast<std::uint32_t>(dataCount));
    for (std::size_t j = 0; j < k; ++j) {
      Bytes chunk(kChunkBytes);
      for (auto& byte : chunk) byte = static_cast<std::uint8_t>(random());
      data.push_back(std::move(chunk));
    }
    dataSpans.assign(data.begin(), data.end());
    const auto matrix = qel::transport::buildRSCodingMatrix(k, p);
    parity = qel::transport::encodeRSParity(dataSpans, kChunkBytes, k, p, *matrix);
    for (std::size_t i = 0; i < p; ++i) lost.push_back(i * (k / p) + 3);
    shares.assign(k + p, std::nullopt);
    for (std::size_t j = 0; j < k; ++j) {
      if (std::find(lost.begin(), lost.end(), j) == lost.end()) shares[j] = std::span<const std::uint8_t>(data[j]);
    }
    for (std::size_t i = 0; i < p; ++i) shares[k + i] = std::span<const std::uint8_t>(parity[i]);
  }
};

const Workload& workload(std::size_t k) {
  static std::map<std::size_t, Workload> workloads;
  auto found = workloads.find(k);
  if (found == workloads.end()) found = workloads.emplace(k, Workload(k)).first;
  return found->second;
}

void setThroughput(benchmark::State& state, const Workload& w) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.k * kChunkBytes));
}

void BM_OursEncode(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto matrix = qel::transport::buildRSCodingMatrix(w.k, w.p);
    auto parity = qel::transport::encodeRSParity(w.dataSpans, kChunkBytes, w.k, w.p, *matrix);
    benchmark::DoNotOptimize(parity.data());
  }
  setThroughput(state, w);
}

// The dot products of encoding alone with one chosen kernel, to show what
// each instruction set contributes (the coder itself runs the fastest).
void BM_OursKernelEncode(benchmark::State& state, qel::transport::detail::GF256Kernel kernel) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const auto matrix = qel::transport::buildRSCodingMatrix(w.k, w.p);
  std::vector<const std::uint8_t*> sources;
  for (const auto& chunk : w.data) sources.push_back(chunk.data());
  std::vector<Bytes> parity(w.p, Bytes(kChunkBytes));
  std::vector<std::uint8_t*> outputs;
  for (auto& symbol : parity) outputs.push_back(symbol.data());
  for (auto _ : state) {
    qel::transport::detail::runGF256DotProducts(
        kernel,
        {.coefficients = matrix->coefficients(), .sources = sources, .outputs = outputs, .length = kChunkBytes});
    benchmark::DoNotOptimize(parity.data());
  }
  setThroughput(state, w);
}

void BM_OursRecover(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto matrix = qel::transport::buildRSCodingMatrix(w.k, w.p);
    auto recovered = qel::transport::recoverMissingRSData(w.shares, kChunkBytes, w.k, w.p, *matrix);
    if (!recovered || recovered->size() != w.lost.size()) {
      state.SkipWithError("recovery failed");
      return;
    }
    benchmark::DoNotOptimize(recovered->data());
  }
  setThroughput(state, w);
}

#ifdef QEL_HAVE_ISAL
// ISA-L's systematic Cauchy code of the workload's shape.
struct IsalCode {
  int k;
  int p;
  std::vector<unsigned char> matrix;  // (k + p) × k, identity on top
  std::vector<unsigned char> tables;  // parity rows, expanded
  std::vector<Bytes> parity;

  explicit IsalCode(const Workload& w) : k(static_cast<int>(w.k)), p(static_cast<int>(w.p)) {
    matrix.resize(w.k * (w.k + w.p));
    gf_gen_cauchy1_matrix(matrix.data(), k + p, k);
    tables.resize(32 * w.k * w.p);
    ec_init_tables(k, p, matrix.data() + w.k * w.k, tables.data());
    parity.assign(w.p, Bytes(kChunkBytes));
    encode(w, parity);
  }

  void encode(const Workload& w, std::vector<Bytes>& out) {
    std::vector<unsigned char*> sources;
    for (const auto& chunk : w.data) sources.push_back(const_cast<unsigned char*>(chunk.data()));
    std::vector<unsigned char*> outputs;
    for (auto& symbol : out) outputs.push_back(symbol.data());
    ec_encode_data(static_cast<int>(kChunkBytes), k, p, tables.data(), sources.data(), outputs.data());
  }
};

IsalCode& isalCode(const Workload& w) {
  static std::map<std::size_t, IsalCode> codes;
  auto found = codes.find(w.k);
  if (found == codes.end()) found = codes.emplace(w.k, IsalCode(w)).first;
  return found->second;
}

void BM_IsalEncode(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  IsalCode& code = isalCode(w);
  std::vector<Bytes> out(w.p, Bytes(kChunkBytes));
  for (auto _ : state) {
    code.encode(w, out);
    benchmark::DoNotOptimize(out.data());
  }
  setThroughput(state, w);
}

// The per-frame recovery of ISA-L's own examples: the first k surviving rows
// of the generator matrix, inverted, restricted to the lost rows.
std::optional<std::vector<Bytes>> isalRecover(const Workload& w, const IsalCode& code) {
  const std::size_t k = w.k;
  std::vector<const unsigned char*> survivorData;
  std::vector<unsigned char> survivorRows(k * k);
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < k + w.p && chosen < k; ++i) {
    const bool isLost = i < k && std::find(w.lost.begin(), w.lost.end(), i) != w.lost.end();
    if (isLost) continue;
    std::copy_n(code.matrix.data() + i * k, k, survivorRows.data() + chosen * k);
    survivorData.push_back(i < k ? w.data[i].data() : code.parity[i - k].data());
    ++chosen;
  }
  std::vector<unsigned char> inverse(k * k);
  if (gf_invert_matrix(survivorRows.data(), inverse.data(), static_cast<int>(k)) != 0) return std::nullopt;
  std::vector<unsigned char> decodeRows(w.lost.size() * k);
  for (std::size_t e = 0; e < w.lost.size(); ++e)
    std::copy_n(inverse.data() + w.lost[e] * k, k, decodeRows.data() + e * k);
  std::vector<unsigned char> tables(32 * k * w.lost.size());
  ec_init_tables(static_cast<int>(k), static_cast<int>(w.lost.size()), decodeRows.data(), tables.data());

  std::vector<Bytes> recovered(w.lost.size(), Bytes(kChunkBytes));
  std::vector<unsigned char*> outputs;
  for (auto& symbol : recovered) outputs.push_back(symbol.data());
  ec_encode_data(static_cast<int>(kChunkBytes), static_cast<int>(k), static_cast<int>(w.lost.size()), tables.data(),
                 const_cast<unsigned char**>(survivorData.data()), outputs.data());
  return recovered;
}

void BM_IsalRecover(benchmark::State& state) {
  const Workload& w = workload(static_cast<std::size_t>(state.range(0)));
  const IsalCode& code = isalCode(w);
  for (auto _ : state) {
    auto recovered = isalRecover(w, code);
    if (!recovered) {
      state.SkipWithError("ISA-L recovery failed");
      return;
    }
    benchmark::DoNotOptimize(recovered->data());
  }
  setThroughput(state, w);
}
#endif

void registerAll() {
  for (const std::size_t k : kShapes) {
    const auto arg = static_cast<std::int64_t>(k);
    for (const auto kernel : qel::transport::detail::supportedGF256Kernels()) {
      if (kernel == qel::transport::detail::GF256Kernel::scalar) continue;
      const std::string name = "kernel-" + std::string(qel::transport::detail::name(kernel)) + "/encode";
      benchmark::RegisterBenchmark(name.c_str(), BM_OursKernelEncode, kernel)->Arg(arg)->UseRealTime();
    }
    benchmark::RegisterBenchmark("ours/encode", BM_OursEncode)->Arg(arg)->UseRealTime();
#ifdef QEL_HAVE_ISAL
    benchmark::RegisterBenchmark("isal/encode", BM_IsalEncode)->Arg(arg)->UseRealTime();
#endif
    benchmark::RegisterBenchmark("ours/recover", BM_OursRecover)->Arg(arg)->UseRealTime();
#ifdef QEL_HAVE_ISAL
    benchmark::RegisterBenchmark("isal/recover", BM_IsalRecover)->Arg(arg)->UseRealTime();
#endif
  }
}

// Both coders must rebuild the lost chunks exactly before any time counts.
bool verify() {
  for (const std::size_t k : kShapes) {
    const Workload& w = workload(k);
    const auto matrix = qel::transport::buildRSCodingMatrix(w.k, w.p);
    const auto ours = qel::transport::recoverMissingRSData(w.shares, kChunkBytes, w.k, w.p, *matrix);
    if (!ours || ours->size() != w.lost.size()) return false;
    for (std::size_t e = 0; e < w.lost.size(); ++e) {
      if ((*ours)[e].symbol != w.data[w.lost[e]]) return false;
    }
#ifdef QEL_HAVE_ISAL
    const auto theirs = isalRecover(w, isalCode(w));
    if (!theirs) return false;
    for (std::size_t e = 0; e < w.lost.size(); ++e) {
      if ((*theirs)[e] != w.data[w.lost[e]]) return false;
    }
#endif
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("GF(2^8) kernel: %s\n",
              std::string(qel::transport::detail::name(qel::transport::detail::fastestGF256Kernel())).c_str());
  if (!verify()) {
    std::printf("a coder failed to rebuild the lost chunks\n");
    std::printf("ratio reed-solomon: not measured (recovery check failed) (goal >= 0.5)\n");
    return 1;
  }
  registerAll();
  return qel::bench::runBenchmarks(argc, argv, [&]([[maybe_unused]] const qel::bench::RecordingReporter& reporter) {
#ifdef QEL_HAVE_ISAL
    // What each kernel alone would give, for the record; not a goal.
    for (const auto kernel : qel::transport::detail::supportedGF256Kernels()) {
      for (const std::size_t k : kShapes) {
        const std::string kernelName(qel::transport::detail::name(kernel));
        const auto ratio = reporter.speedup("kernel-" + kernelName + "/encode/" + std::to_string(k) + "/real_time",
                                            "isal/encode/" + std::to_string(k) + "/real_time");
        if (!ratio) continue;
        std::printf("%s kernel alone, encode %zu: %.2f of ISA-L's throughput\n", kernelName.c_str(), k, *ratio);
      }
    }
    std::optional<double> lowest;
    for (const char* operation : {"encode", "recover"}) {
      for (const std::size_t k : kShapes) {
        const std::string suffix = std::string(operation) + "/" + std::to_string(k) + "/real_time";
        // Throughput over the same bytes: their time over ours.
        const auto measured = reporter.speedup("ours/" + suffix, "isal/" + suffix);
        if (!measured) continue;
        const double ratio = *measured;
        std::printf("ratio reed-solomon-%s-%zu: %.2f (goal >= 0.5)\n", operation, k, ratio);
        lowest = lowest ? std::min(*lowest, ratio) : ratio;
      }
    }
    if (!lowest) {
      std::printf("ratio reed-solomon: not measured (a benchmark failed or was filtered out) (goal >= 0.5)\n");
      return 1;
    }
    std::printf("ratio reed-solomon: %.2f (goal >= 0.5)\n", *lowest);
#else
    std::printf("ratio reed-solomon: reference missing (ISA-L was not found when this was built) (goal >= 0.5)\n");
#endif
    return 0;
  });
}
