// One image job as a whole process, for timing from outside beside a peer
// process (pigz, zstd) pinned to the same cores with the same threads:
//
//   image_job store high|low RAW IMAGE   RAW (whole 4 KiB blocks) as the one
//                                        part of a new image
//   image_job verify IMAGE               every part and chunk checked
//   image_job restore IMAGE OUT          part 0 written to OUT as the partition
//                                        (PartStoreRestorePart)
//   image_job restore-stream IMAGE OUT   part 0's data stream read in order
//                                        and written to OUT on one thread
//
// Threads: KW_THREADS, else the cores the process may run on. Exit status 0
// on success, else 1 with the store's code on standard error.
#include "bench/partstore/part_setup.h"
#include "imagestore/partstore/part_store.h"
#include "imagestore/partstore/part_store_api.h"
#include "kwvaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSectorsPerBlock = 8;
constexpr uint32_t kBlockBytes = kSectorBytes * kSectorsPerBlock;
constexpr uint32_t kPiece = 1 << 20;

int32_t Store(const char* raw, const char* image, uint32_t flags) {
    const int fd = open(raw, O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        return -3;
    }
    const auto blocks = uint32_t(uint64_t(st.st_size) / kBlockBytes);
    kw::partstore::DeleteImageSet(image, nullptr);
    int32_t error = 0;
    PART_STORE* store = kw::partstore::CreateImage(image, nullptr, 0, flags, nullptr, error);
    if (store == nullptr) {
        close(fd);
        return error;
    }
    const std::vector<uint8_t> bitmap((blocks + 7) / 8, 0xFF);
    error = BeginPart(store, kSectorBytes, kSectorsPerBlock, blocks, blocks, bitmap);
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
    const uint64_t total = uint64_t(blocks) * kBlockBytes;
    for (uint64_t at = 0; at < total && error == 0; at += kPiece) {
        const auto n = uint32_t(std::min<uint64_t>(kPiece, total - at));
        error =
            pread(fd, piece.get(), n, off_t(at)) == ssize_t(n) ? store->Write(piece.get(), n) : -3;
    }
    close(fd);
    const int32_t committed = store->Commit();
    store->Release();
    return error != 0 ? error : committed;
}

int32_t RestoreStream(const char* image, const char* out) {
    int32_t error = 0;
    PART_STORE* store = kw::partstore::OpenForReading(image, nullptr, error);
    if (store == nullptr) {
        return error;
    }
    uint64_t length = 0;
    error = store->SelectPart(0);
    error = error != 0 ? error : store->OpenUdata(&length);
    const int fd = error != 0 ? -1 : open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    error = error == 0 && fd < 0 ? -3 : error;
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kPiece]);
    for (uint64_t done = 0; done < length && error == 0;) {
        uint32_t got = 0;
        error = store->Read(piece.get(), kPiece, &got);
        error = error == 0 && got == 0 ? -2 : error;
        error = error == 0 && write(fd, piece.get(), got) != ssize_t(got) ? -3 : error;
        done += got;
    }
    if (fd >= 0 && close(fd) != 0 && error == 0) {
        error = -3;
    }
    store->Release();
    return error;
}

int32_t Restore(const char* image, const char* out) {
    int32_t error = 0;
    PART_STORE* store = kw::partstore::OpenForReading(image, nullptr, error);
    if (store == nullptr) {
        return error;
    }
    // The body of PartStoreRestorePart (this tool links the library's core).
    error = static_cast<kw::partstore::PartStore*>(store)->RestorePart(0, out);
    store->Release();
    return error;
}

} // namespace

int main(int argc, char** argv) {
    const std::string job = argc > 1 ? argv[1] : "";
    int32_t error = 0;
    if (job == "store" && argc == 5) {
        const bool high = std::strcmp(argv[2], "high") == 0;
        error =
            Store(argv[3], argv[4], high ? KW_CREATE_HIGH_COMPRESSION : KW_CREATE_LOW_COMPRESSION);
    } else if (job == "verify" && argc == 3) {
        bool opened = false;
        error = kw::partstore::VerifyImageData(argv[2], nullptr, opened);
    } else if (job == "restore" && argc == 4) {
        error = Restore(argv[2], argv[3]);
    } else if (job == "restore-stream" && argc == 4) {
        error = RestoreStream(argv[2], argv[3]);
    } else {
        std::fprintf(stderr, "usage: image_job store high|low RAW IMAGE | verify IMAGE | "
                             "restore IMAGE OUT | restore-stream IMAGE OUT\n");
        return 2;
    }
    if (error != 0) {
        std::fprintf(stderr, "image_job %s: error %d\n", job.c_str(), int(error));
        return 1;
    }
    return 0;
}
