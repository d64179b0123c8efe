// TConvert's hexadecimal and Base64 codecs on 1 MiB beside OpenSSL's (OPENSSL_buf2hexstr_ex and
// OPENSSL_hexstr2buf_ex without a separator, EVP_EncodeBlock and EVP_DecodeBlock).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "primitives/MiscObj.h"

namespace {

using kelm::TConvert;

// 1 MiB is 1 048 576 bytes, the input size of every encode benchmark and the decoded size of every
// decode benchmark.
constexpr size_t kSize = 1 << 20;

// Built once from mt19937 seeded with 1, so every run sees the same bytes. Each byte is the low 8
// bits of one generator output.
const std::string& Octets() {
  static const std::string data = [] {
    std::mt19937 gen(1);
    std::string s(kSize, '\0');
    for (char& c : s) {
      c = static_cast<char>(gen());
    }
    return s;
  }();
  return data;
}

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void HexEncodeOurs(benchmark::State& state) {
  const std::string& in = Octets();
  for (auto _ : state) {
    // Our encoder returns a new string, so one allocation is timed. The OpenSSL side likewise
    // allocates its buffer inside the loop.
    benchmark::DoNotOptimize(TConvert::ToHexString(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void HexEncodeOpenSSL(benchmark::State& state) {
  const std::string& in = Octets();
  for (auto _ : state) {
    // Two hex characters per byte plus the terminating NUL that OPENSSL_buf2hexstr_ex writes. A
    // '\0' separator means no separator.
    std::string out(2 * kSize + 1, '\0');
    size_t len = 0;
    OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, U(in), in.size(), '\0');
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void HexDecodeOurs(benchmark::State& state) {
  // The hex text is produced by our encoder outside the loop, and both decoders read this same
  // text.
  const std::string hex = TConvert::ToHexString(Octets());
  for (auto _ : state) {
    benchmark::DoNotOptimize(TConvert::ToCharString(hex));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void HexDecodeOpenSSL(benchmark::State& state) {
  const std::string hex = TConvert::ToHexString(Octets());
  for (auto _ : state) {
    // Decoding yields kSize bytes. hex.c_str() supplies the NUL-terminated string that
    // OPENSSL_hexstr2buf_ex reads.
    std::string out(kSize, '\0');
    size_t len = 0;
    OPENSSL_hexstr2buf_ex(reinterpret_cast<unsigned char*>(out.data()), out.size(), &len,
                          hex.c_str(), '\0');
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void Base64EncodeOurs(benchmark::State& state) {
  const std::string& in = Octets();
  for (auto _ : state) {
    benchmark::DoNotOptimize(TConvert::ToBase64String(in));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void Base64EncodeOpenSSL(benchmark::State& state) {
  const std::string& in = Octets();
  for (auto _ : state) {
    // Four characters per 3-byte group, rounded up, plus the NUL that EVP_EncodeBlock adds. Here
    // (1048576 + 2) / 3 = 349526 groups, giving 1398104 characters plus 1.
    std::string out(4 * ((kSize + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(in), static_cast<int>(kSize));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void Base64DecodeOurs(benchmark::State& state) {
  // Encoded once outside the loop; both decoders read the same Base64 text.
  const std::string b64 = TConvert::ToBase64String(Octets());
  for (auto _ : state) {
    benchmark::DoNotOptimize(TConvert::Base64ToChar(b64));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void Base64DecodeOpenSSL(benchmark::State& state) {
  const std::string b64 = TConvert::ToBase64String(Octets());
  for (auto _ : state) {
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included. 1048576 leaves a
    // remainder of 1 mod 3, so the last group ends in "==". That gives 3 * 349526 = 1048578 bytes,
    // exactly this size.
    std::string out(3 * (b64.size() / 4), '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), U(b64),
                    static_cast<int>(b64.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(HexEncodeOurs)->Name("Hex-encode/1MiB/ours");
BENCHMARK(HexEncodeOpenSSL)->Name("Hex-encode/1MiB/openssl");
BENCHMARK(HexDecodeOurs)->Name("Hex-decode/1MiB/ours");
BENCHMARK(HexDecodeOpenSSL)->Name("Hex-decode/1MiB/openssl");
BENCHMARK(Base64EncodeOurs)->Name("Base64-encode/1MiB/ours");
BENCHMARK(Base64EncodeOpenSSL)->Name("Base64-encode/1MiB/openssl");
BENCHMARK(Base64DecodeOurs)->Name("Base64-decode/1MiB/ours");
BENCHMARK(Base64DecodeOpenSSL)->Name("Base64-decode/1MiB/openssl");

}  // namespace
