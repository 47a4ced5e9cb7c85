// Chunk codecs against zlib. The main corpus is a FAT volume image filled with
// text, executables and already-compressed files (made with mkfs.fat and
// mcopy at start), followed by all-zero and random blocks; decoding is also
// measured per kind of chunk content: an NTFS volume's metadata (the NTFS
// tests' tree fixture: MFT records, indexes of 5,000 names, small files),
// text, executables, already-compressed files and zeros, each beside zlib's
// inflate of the same bytes. Every codec works chunk by chunk as the
// container does; ratios are printed as counters.
#include "imagestore/codec/chunk_codec.h"
#include "imagestore/codec/error_correction.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
// Builds byte corpora by kind of content, cuts each into chunks the way the chunk encoders fill
// them, and times encoding and decoding against zlib's compress2 and uncompress on pieces of the
// same size. Corpus builds each piece on first use and keeps it, so the build cost falls before
// the timed loops. The decode and inflate benchmarks encode once outside timing and time only
// decoding. Ratios come from UsedBytes for the chunk codecs and from zlib's reported sizes. Error
// correction is timed separately, on a random chunk, for encoding and for rebuilding three zeroed
// sub-blocks. kRoom is both the encoders' output room and zlib's input piece size.
constexpr uint32_t kRoom = 0x20000 - 96;

// The whole file as bytes; a path that cannot be opened gives an empty vector, because the stream
// iterator is at its end at once.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Writes at least `size` bytes of words picked by an mt19937 with `seed`, so one seed always gives
// the same text; the last word can run a few bytes past `size`.
void WriteText(const fs::path& path, size_t size, uint32_t seed) {
    static const char* words[] = {"partition ", "image ",  "the ",      "sector ",
                                  "of ",        "volume ", "table\n",   "cluster ",
                                  "and ",       "file ",   "directory "};
    std::mt19937 rng(seed);
    std::string text;
    while (text.size() < size) {
        // The modulus must equal the number of words in the table above.
        text += words[rng() % 11];
    }
    std::ofstream(path, std::ios::binary) << text;
}

// Copies the first files of `from` matching a predicate into the volume.
int CopyFiles(const fs::path& image, const fs::path& from, const std::string& suffix, int want) {
    // Errors of the directory walk land in ec instead of throwing; the walk stops once `want`
    // files are copied.
    int copied = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); it != fs::end(it) && copied < want;
         it.increment(ec)) {
        const auto& p = it->path();
        // Only files from 20,000 to 2,000,000 bytes count.
        if (!it->is_regular_file(ec) || it->file_size(ec) < 20000 || it->file_size(ec) > 2000000) {
            continue;
        }
        if (!suffix.empty() && p.extension() != suffix) {
            continue;
        }
        // Names are F0, F1, … without a suffix and F1000, F1001, … with one, so the executables
        // and the .gz files never share a name; -o lets mcopy overwrite.
        std::string cmd = "mcopy -o -i " + image.string() + " '" + p.string() + "' ::/F" +
                          std::to_string(copied + (suffix.empty() ? 0 : 1000)) + " 2>/dev/null";
        // Only a successful mcopy counts, so a file that no longer fits is passed over and the
        // next one is tried.
        if (std::system(cmd.c_str()) == 0) {
            ++copied;
        }
    }
    return copied;
}

// If mkfs.fat fails, the corpus is only the 2 MiB of zeros and random bytes appended at the end.
std::vector<uint8_t> MakeCorpus() {
    fs::path dir = fs::temp_directory_path() / ("kw_bench_codecs_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path image = dir / "fat.img";
    // mkfs.fat -C counts in 1 KiB blocks, so the image is 16 MiB.
    std::string mk = "mkfs.fat -C " + image.string() + " 16384 >/dev/null 2>&1";
    std::vector<uint8_t> corpus;
    if (std::system(mk.c_str()) == 0) {
        for (int i = 0; i < 6; ++i) {
            fs::path t = dir / ("text" + std::to_string(i) + ".txt");
            // Six text files of 300,000 bytes, seeds 0 to 5.
            WriteText(t, 300000, i);
            std::string cmd = "mcopy -i " + image.string() + " " + t.string() + " ::/ 2>/dev/null";
            (void)std::system(cmd.c_str());
        }
        CopyFiles(image, "/usr/bin", "", 8);           // executables
        CopyFiles(image, "/usr/share/doc", ".gz", 40); // already compressed
        corpus = ReadFile(image);
    }
    fs::remove_all(dir);
    // 1 MiB of zeros, then 1 MiB of the low bytes of an mt19937 seeded 99.
    corpus.resize(corpus.size() + (1 << 20), 0); // an all-zero stretch
    std::mt19937 rng(99);
    for (int i = 0; i < (1 << 20); ++i) {
        corpus.push_back(static_cast<uint8_t>(rng()));
    }
    return corpus;
}

// Kinds of chunk content, each about 4 MiB; the first is the main corpus.
enum Piece { kAll, kNtfsVolume, kText, kExecutables, kCompressed, kZeros, kPieces };
// Indexed by Piece, so the order here must follow the enum.
const char* const kPieceNames[kPieces] = {"all",         "ntfs_metadata", "text",
                                          "executables", "compressed",    "zeros"};
constexpr size_t kPieceSize = 4 << 20;

// The files below `from` with a name ending in `suffix`, read one after the
// other up to `size` bytes.
std::vector<uint8_t> ConcatFiles(const fs::path& from, const std::string& suffix, size_t size) {
    std::vector<uint8_t> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec);
         it != fs::end(it) && out.size() < size; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // An empty suffix matches every name, so "/usr/bin" takes every large enough file.
        if (!it->is_regular_file(ec) || it->file_size(ec) < 20000 ||
            (name.size() < suffix.size() ||
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)) {
            continue;
        }
        auto bytes = ReadFile(it->path());
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // Trims the overshoot of the last file read; the result stays shorter than `size` when the
    // files run out.
    out.resize(std::min(out.size(), size));
    return out;
}

// The NTFS fixture's used part: its first 4 MiB that are not all zeros, 4 KiB
// at a time (the editor stores the used blocks only).
std::vector<uint8_t> NtfsMetadata() {
    std::vector<uint8_t> out;
    // KW_SOURCE_DIR comes from the build; a missing fixture gives an empty vector, which the
    // decode benchmarks skip as "no content".
    gzFile in = gzopen(KW_SOURCE_DIR "/tests/engine/ntfs/fixtures/tree.img.gz", "rb");
    if (in == nullptr) {
        return out;
    }
    std::vector<uint8_t> block(4096);
    // A short read ends the loop, so a trailing partial block is dropped; the result is a whole
    // number of 4 KiB blocks, at most 4 MiB.
    while (out.size() < kPieceSize && gzread(in, block.data(), 4096) == 4096) {
        if (std::any_of(block.begin(), block.end(), [](uint8_t b) { return b != 0; })) {
            out.insert(out.end(), block.begin(), block.end());
        }
    }
    gzclose(in);
    return out;
}

// Builds the bytes for one kind of content; kZeros falls to the default case.
std::vector<uint8_t> MakePiece(Piece piece) {
    switch (piece) {
    case kAll:
        return MakeCorpus();
    case kNtfsVolume:
        return NtfsMetadata();
    case kText: {
        fs::path t = fs::temp_directory_path() / ("kw_bench_text_" + std::to_string(getpid()));
        // Same generator as the corpus's text files, with seed 7, through a temporary file.
        WriteText(t, kPieceSize, 7);
        auto bytes = ReadFile(t);
        fs::remove(t);
        return bytes;
    }
    case kExecutables:
        return ConcatFiles("/usr/bin", "", kPieceSize);
    case kCompressed:
        return ConcatFiles("/usr/share/doc", ".gz", kPieceSize);
    default:
        return std::vector<uint8_t>(kPieceSize, 0);
    }
}

// Caches each piece in statics on first call and never frees it; the cache has no locking.
const std::vector<uint8_t>& Corpus(int piece = kAll) {
    static std::vector<uint8_t> pieces[kPieces];
    static bool made[kPieces] = {};
    if (!made[piece]) {
        pieces[piece] = MakePiece(static_cast<Piece>(piece));
        made[piece] = true;
    }
    return pieces[piece];
}

// One compressed chunk of the corpus.
struct Chunk {
    std::vector<uint8_t> payload;
    // Input bytes the chunk took, from GetInputCount; the decoder is asked for exactly this many.
    uint32_t dataLength;
    // Whatever Finish returned; handed back unchanged to the decoder's Begin.
    uint32_t rawStart;
};

std::vector<Chunk> EncodeCorpus(ChunkEncoder* enc, const std::vector<uint8_t>& data) {
    std::vector<Chunk> chunks;
    size_t at = 0;
    while (at < data.size()) {
        // A zero-filled buffer of kRoom per chunk, which UsedBytes relies on.
        Chunk c{std::vector<uint8_t>(kRoom), 0, 0};
        enc->Begin(c.payload.data(), kRoom);
        uint32_t took;
        // Feeds at most 64 KiB per Put; a Put that takes nothing ends the chunk, and the rest of
        // the data goes to the next one.
        while (at < data.size() &&
               (took = enc->Put(data.data() + at, static_cast<uint32_t>(std::min<size_t>(
                                                      data.size() - at, 65536)))) != 0) {
            at += took;
        }
        c.rawStart = enc->Finish();
        c.dataLength = enc->GetInputCount();
        chunks.push_back(std::move(c));
    }
    return chunks;
}

// Stored bytes of a chunk: up to the end of its last non-zero byte.
size_t UsedBytes(const Chunk& c) {
    // Counts up to the last non-zero byte of the zero-filled buffer, so output that truly ends in
    // zeros is counted short by those bytes.
    size_t end = c.payload.size();
    while (end > 0 && c.payload[end - 1] == 0) {
        --end;
    }
    return end;
}

ChunkEncoder* MakeEncoder(int codec) {
    // Codec 0 is LZS sized to kRoom; any other value is the own method.
    return codec == 0 ? CreateLzsChunkEncoder(kRoom) : CreateOwnMethodChunkEncoder();
}

void BM_Encode(benchmark::State& state) {
    const auto& data = Corpus();
    ChunkEncoder* enc = MakeEncoder(static_cast<int>(state.range(0)));
    size_t stored = 0;
    for (auto _ : state) {
        auto chunks = EncodeCorpus(enc, data);
        stored = 0;
        for (const auto& c : chunks) {
            stored += UsedBytes(c);
        }
        benchmark::DoNotOptimize(chunks);
    }
    enc->Release();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    // From the last iteration's chunks; for example 1.5 MiB stored of 4 MiB input gives 0.375.
    state.counters["ratio"] = double(stored) / double(data.size());
}

// Arguments: the codec (0 LZS, 1 own method) and the piece of content.
void BM_Decode(benchmark::State& state) {
    const auto& data = Corpus(static_cast<int>(state.range(1)));
    if (data.empty()) {
        state.SkipWithError("no content");
        return;
    }
    int codec = static_cast<int>(state.range(0));
    ChunkEncoder* enc = MakeEncoder(codec);
    auto chunks = EncodeCorpus(enc, data);
    enc->Release();
    // The mode must match the encoder MakeEncoder chose for the same codec number.
    ChunkDecoder* dec = CreateCompressedChunkDecoder(
        codec == 0 ? ChunkCodecMode::Lzs : ChunkCodecMode::OwnMethod, kRoom);
    std::vector<uint8_t> out(data.size());
    auto decodeAll = [&] {
        size_t at = 0;
        for (const auto& c : chunks) {
            dec->Begin(c.payload.data(), kRoom, c.dataLength, c.rawStart);
            // Each chunk decodes from its offset 0 straight into its place in `out`; the returned
            // counts must add up to the input's size.
            at += dec->Get(0, out.data() + at, c.dataLength);
        }
        return at;
    };
    // Decoding is deterministic: checked once, outside the timed loop.
    if (decodeAll() != data.size() || out != data) {
        state.SkipWithError("decoded data differs");
    }
    for (auto _ : state) {
        decodeAll();
        benchmark::DoNotOptimize(out.data());
    }
    dec->Release();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// zlib on the same chunk-sized pieces.
std::vector<std::vector<uint8_t>> ZlibCompress(const std::vector<uint8_t>& data, int level) {
    std::vector<std::vector<uint8_t>> out;
    // Pieces of kRoom bytes; the last one is shorter when the data is not a multiple.
    for (size_t at = 0; at < data.size(); at += kRoom) {
        uLong n = static_cast<uLong>(std::min<size_t>(kRoom, data.size() - at));
        // compressBound gives room for the worst case, and resize then keeps only the bytes
        // written.
        uLongf size = compressBound(n);
        std::vector<uint8_t> packed(size);
        compress2(packed.data(), &size, data.data() + at, n, level);
        packed.resize(size);
        out.push_back(std::move(packed));
    }
    return out;
}

void BM_ZlibDeflate(benchmark::State& state) {
    const auto& data = Corpus();
    size_t stored = 0;
    for (auto _ : state) {
        auto packed = ZlibCompress(data, static_cast<int>(state.range(0)));
        stored = 0;
        for (const auto& p : packed) {
            stored += p.size();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    state.counters["ratio"] = double(stored) / double(data.size());
}

void BM_ZlibInflate(benchmark::State& state) {
    const auto& data = Corpus(static_cast<int>(state.range(0)));
    if (data.empty()) {
        state.SkipWithError("no content");
        return;
    }
    auto packed = ZlibCompress(data, 6);
    // kRoom is enough for any piece, since ZlibCompress cuts none larger.
    std::vector<uint8_t> out(kRoom);
    for (auto _ : state) {
        for (const auto& p : packed) {
            // Reset on every piece, because uncompress replaces it with the length it wrote.
            uLongf size = kRoom;
            uncompress(out.data(), &size, p.data(), static_cast<uLong>(p.size()));
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_EccEncode(benchmark::State& state) {
    std::vector<uint8_t> chunk(kEccChunkSize);
    std::mt19937 rng(1);
    for (auto& b : chunk) {
        b = static_cast<uint8_t>(rng());
    }
    for (auto _ : state) {
        EccEncodeChunk(chunk.data());
        benchmark::DoNotOptimize(chunk.data());
    }
    // Throughput counts kEccDataSize bytes per call, not the whole chunk.
    state.SetBytesProcessed(int64_t(state.iterations()) * kEccDataSize);
}

void BM_EccRebuildThree(benchmark::State& state) {
    std::vector<uint8_t> chunk(kEccChunkSize);
    std::mt19937 rng(2);
    for (auto& b : chunk) {
        b = static_cast<uint8_t>(rng());
    }
    EccEncodeChunk(chunk.data());
    // Sub-blocks 3, 17 and 33 are zeroed untimed before every rebuild, so each iteration starts
    // from the same damage.
    const uint32_t lost[] = {3, 17, 33};
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t k : lost) {
            std::fill_n(chunk.begin() + k * kEccSubBlockSize, kEccSubBlockSize, 0);
        }
        state.ResumeTiming();
        EccRebuildChunk(chunk.data(), lost, 3);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kEccChunkSize);
}

} // namespace

BENCHMARK(BM_Encode)->Arg(0)->Name("LzsEncode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode)->Arg(1)->Name("OwnMethodEncode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflate)->Arg(1)->Name("ZlibDeflate/level1")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDeflate)->Arg(6)->Name("ZlibDeflate/level6")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Args({0, kAll})->Name("LzsDecode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Args({1, kAll})->Name("OwnMethodDecode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Arg(kAll)->Name("ZlibInflate/level6")->Unit(benchmark::kMillisecond);

// Decoding per kind of content, the three decoders side by side.
void RegisterPieces() {
    // Starts after kAll, whose decode benchmarks are registered statically above.
    for (int piece = kNtfsVolume; piece < kPieces; ++piece) {
        const std::string name = kPieceNames[piece];
        // Names such as "LzsDecode/text"; this must run before benchmark::Initialize, as main
        // does.
        benchmark::RegisterBenchmark(("LzsDecode/" + name).c_str(), BM_Decode)
            ->Args({0, piece})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("OwnMethodDecode/" + name).c_str(), BM_Decode)
            ->Args({1, piece})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ZlibInflate/" + name).c_str(), BM_ZlibInflate)
            ->Arg(piece)
            ->Unit(benchmark::kMillisecond);
    }
}
BENCHMARK(BM_EccEncode)->Name("EccEncode/256KiB");
BENCHMARK(BM_EccRebuildThree)->Name("EccRebuild/3erasures");

int main(int argc, char** argv) {
    RegisterPieces();
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the run with status 1 before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
