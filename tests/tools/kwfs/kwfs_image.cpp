/*
 * Opens partition N of an image for kwfs, lists its tree into rows, streams file bytes to a
 * caller's sink, and copies a partition between images. Open must come first: it creates the image
 * access through a callback that answers the password question, and it records the root
 * "\PartitionN". KwfsEnginePath joins each "/"-separated kwfs path onto that root. WalkFolder
 * lists a folder in full, then recurses into its subfolders and hashes its files through Read,
 * keeping most per-entry failures in the rows. A file-scope flag set by the callback lets
 * KwfsFailureText tell a missing password from a wrong one.
 */
#include "tests/tools/kwfs/kwfs_image.h"

#include "engine/core/errtext.h"
#include "engine/fs/volume_path.h"
#include "engine/imgaccess/image_access.h"
#include "engine/imgaccess/partition_copy.h"
#include "tests/support/answering_callback.h"
#include "tests/tools/kwfs/sha256.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// A folder deeper than this means a directory loop.
constexpr int kMaxDepth = 256;
// Size of each piece Read hands to the sink, and of buffer_ (1 MiB).
constexpr uint32_t kChunk = 1 << 20;

// Whether the last password question went unanswered: none was given, or
// the one given was refused.
enum class PasswordRefusal { None, Missing, Wrong };
// Set in AskPassword and read by KwfsFailureText; it holds only the outcome of the latest password
// question.
PasswordRefusal gPasswordRefusal = PasswordRefusal::None;

// Answers every question of the library with "no", except the password
// question, which gets the password of the command line (byte by byte).
class KwfsCallback final : public kw::test::AnsweringCallback<IMGACCESS_UI_CALLBACK> {
public:
    // Each byte of the password is widened to one UTF-16 unit. given_ records whether any password
    // was given at all.
    explicit KwfsCallback(const std::string& password)
        : AnsweringCallback(0, std::u16string(password.begin(), password.end())),
          given_(!password.empty()) {}

    uint32_t AskPassword(PASSWORD_SINK* sink) override {
        const uint32_t accepted = AnsweringCallback::AskPassword(sink);
        // A zero return means the password question failed. Wrong when a password was given,
        // Missing when none was.
        gPasswordRefusal = accepted != 0 ? PasswordRefusal::None
                           : given_      ? PasswordRefusal::Wrong
                                         : PasswordRefusal::Missing;
        return accepted;
    }

    uint32_t Query(uint32_t, uint32_t) override { return 4; }
    uint32_t Progress(uint32_t, uint32_t, uint32_t) override { return 1; }
    uint32_t EndProgress() override { return 1; }

private:
    bool given_;
};

// "FILE:N" into the file and N (from 0); false when malformed.
bool SplitIndexed(const std::string& text, std::string* file, uint32_t* index) {
    // The last colon splits, so "C:\d.kwi:2" gives file "C:\d.kwi" and index 2. An empty file part
    // ("…:2" with the colon first) or an empty index is rejected.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // The digits must run to the end ("d.kwi:2x" fails), and the index must be below
    // IMGACCESS_MAX_PARTITIONS.
    if (end == nullptr || *end != '\0' || value >= IMGACCESS_MAX_PARTITIONS)
        return false;
    *file = text.substr(0, colon);
    *index = static_cast<uint32_t>(value);
    return true;
}

} // namespace

std::string KwfsFailureText(kwRet rc) {
    // Only ERR_USER_CANCEL is refined, using the flag left by the latest password question.
    if (rc == ERR_USER_CANCEL && gPasswordRefusal == PasswordRefusal::Wrong)
        return "Password entered is not valid for this image. (Passwords are case-sensitive)";
    if (rc == ERR_USER_CANCEL && gPasswordRefusal == PasswordRefusal::Missing)
        return "The image is password protected: give its password with --password.";
    return kwGetErrorTextA(rc);
}

kwRet KwfsEnginePath(const std::string& root, const std::string& path, std::string* out,
                     std::string* unreachable) {
    std::string joined = root;
    // The bound is inclusive so the name after the last slash is handled. For "a/b": name "a",
    // then "b", then at=4 ends the loop. An empty path breaks at once, leaving out as root.
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string name = path.substr(at, slash - at);
        at = slash + 1;
        // Any empty name in a non-empty path, as in "a//b", "/a" or "a/", makes the path invalid.
        if (name.empty() && !path.empty())
            return ERR_INVALID_PATH;
        if (name.empty())
            break;
        const kwRet rc = kw::fs::JoinVolumePath(joined, name, &joined);
        if (rc != KW_OK) {
            if (unreachable != nullptr)
                *unreachable = name;
            return rc;
        }
    }
    *out = joined.empty() ? "\\" : joined;
    return KW_OK;
}

bool IsImageSource(const std::string& source) {
    return source.rfind("image:", 0) == 0;
}

KwfsImage::~KwfsImage() {
    if (image_ != nullptr)
        image_->Release();
}

kwRet KwfsImage::Open(const std::string& source, const std::string& password) {
    std::string file;
    uint32_t index = 0;
    // substr(6) drops the six characters of "image:".
    if (!IsImageSource(source) || !SplitIndexed(source.substr(6), &file, &index))
        return ERR_BAD_ARGUMENT;
    // Static, so the callback stays alive after Open returns. Each Open replaces and destroys the
    // previous one.
    static std::unique_ptr<KwfsCallback> callback; // outlives the images opened with it
    callback = std::make_unique<KwfsCallback>(password);
    uint32_t code = 0;
    image_ = CreateImageAccess(file.c_str(), nullptr, callback.get(), &code);
    if (image_ == nullptr)
        return code;
    // The index is used as given: "image:d.kwi:0" gives "\Partition0".
    root_ = "\\Partition" + std::to_string(index);
    uint32_t attributes = 0;
    char name[32];
    // A zero return from GetFileInfo on the root is taken to mean the image has no such partition.
    if (image_->GetFileInfo(root_.c_str(), name, sizeof name, &attributes, nullptr, nullptr) == 0)
        return ERR_FILE_NOT_FOUND;
    return KW_OK;
}

kwRet KwfsImage::Walk(bool hash, std::vector<KwfsRow>& rows) {
    return WalkFolder("", 0, hash, rows);
}

kwRet KwfsImage::WalkFolder(const std::string& shown, int depth, bool hash,
                            std::vector<KwfsRow>& rows) {
    if (depth > kMaxDepth)
        return ERR_BAD_SUBDIRECTORY;
    // Enumerate, LastListingError and MissingFileOf are called on the implementation type, not on
    // IMGACCESS.
    auto* impl = static_cast<kw::imgaccess::IMAGE_ACCESS*>(image_);
    std::string folder;
    kwRet rc = KwfsEnginePath(root_, shown, &folder);
    if (rc != KW_OK)
        return rc;
    // Only the root listing gets a trailing backslash ("\Partition0\"). Subfolder paths stay
    // without one.
    if (shown.empty())
        folder += "\\";
    std::vector<kw::imgaccess::IMG_ENTRY> entries;
    kw::imgaccess::IMG_ENTRY entry;
    // Cookie 0 starts the listing and a returned 0 ends it. Everything is collected before any
    // recursion, so no nested listing runs while this one is in progress. The entry is reset so
    // fields from one entry do not carry into the next.
    for (uint32_t cookie = 0; (cookie = impl->Enumerate(cookie, folder.c_str(), &entry)) != 0;) {
        entries.push_back(entry);
        entry = kw::imgaccess::IMG_ENTRY{};
    }
    // When the listing failed, no rows are added for this folder. The code goes back to the
    // caller, and the parent stores it in this folder's row.
    rc = impl->LastListingError();
    for (size_t i = 0; rc == KW_OK && i < entries.size(); ++i) {
        const kw::imgaccess::IMG_ENTRY& e = entries[i];
        if (std::string(e.name) == "." || std::string(e.name) == "..")
            continue;
        KwfsRow row;
        row.path = shown.empty() ? e.name : shown + "/" + e.name;
        row.dir = (e.attributes & IMGACCESS_ATTR_DIRECTORY) != 0;
        row.size = e.size;
        row.date = e.date;
        row.time = e.dosTime;
        row.attrs = e.attributes;
        row.shortName = e.shortName;
        if (!kw::fs::NameReachable(e.name)) {
            // Listed, never reached: its path would name another file.
            std::fprintf(stderr, "kwfs: %s\n", kw::fs::UnreachableNameMessage(e.name).c_str());
            row.error = ERR_NAME_NOT_REACHABLE;
        } else if (row.dir) {
            // A folder that cannot be listed is reported in its row (with
            // the file of the set its listing met missing); the walk goes on.
            row.error = WalkFolder(row.path, depth + 1, hash, rows);
            if (row.error == ERR_IMG_OPEN)
                row.missing = MissingFile();
        } else if (hash) {
            Sha256 sha;
            // A read failure goes into the row, and rc is reset so the walk goes on.
            rc = Read(row.path, [&](const uint8_t* p, uint32_t n) {
                sha.Update(p, n);
                return KW_OK;
            });
            row.sha = sha.HexDigest();
            row.error = rc; // the file is reported in its row; the walk goes on
            if (rc == ERR_IMG_OPEN)
                row.missing = MissingFile();
            rc = KW_OK;
        }
        rows.push_back(std::move(row));
    }
    return rc;
}

std::string KwfsImage::MissingFile() const {
    return image_ == nullptr
               ? std::string()
               : static_cast<kw::imgaccess::IMAGE_ACCESS*>(image_)->MissingFileOf(root_.c_str());
}

kwRet KwfsImage::Read(const std::string& path,
                      const std::function<kwRet(const uint8_t*, uint32_t)>& sink) {
    std::string full;
    const kwRet joined = KwfsEnginePath(root_, path, &full);
    if (joined != KW_OK)
        return joined;
    IMGACCESS_FILEHANDLE* file = image_->OpenFile(full.c_str());
    if (file == nullptr) { // the image's reason: 1681 for compressed data, ...
        const uint32_t reason = image_->GetLastError();
        // The open failed without a reason from the image, so not-found is reported instead.
        return reason != KW_OK ? reason : ERR_FILE_NOT_FOUND;
    }
    if (buffer_ == nullptr)
        buffer_.reset(new uint8_t[kChunk]); // never read before a read fills it
    kwRet rc = KW_OK;
    // The loop stops at the first error. A 2.5 MiB file gives pieces of 1, 1 and 0.5 MiB. An empty
    // file never calls the sink and returns KW_OK.
    for (uint64_t left = file->GetSize(); left > 0 && rc == KW_OK;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(left, kChunk));
        uint32_t done = 0;
        if (!file->Read(buffer_.get(), n, &done))
            rc = file->GetLastError();
        else if (done != n)
            rc = ERR_FILE_READ; // the file ended before its size: never a shorter file as whole
        else
            rc = sink(buffer_.get(), done);
        left -= n;
    }
    file->Release();
    return rc;
}

kwRet KwfsCopy(const std::string& source, const std::string& destination,
               const std::string& password, uint32_t createFlags) {
    std::string file;
    uint32_t index = 0;
    // Unlike Open, the source here has no "image:" prefix.
    if (!SplitIndexed(source, &file, &index) || destination.empty())
        return ERR_BAD_ARGUMENT;
    KwfsCallback callback(password);
    int32_t error = 0;
    PART_STORE* from = PartStoreOpenReadOnly(file.c_str(), &callback, &error);
    if (from == nullptr)
        return static_cast<kwRet>(error);
    std::error_code ec;
    const bool existing = std::filesystem::exists(destination, ec);
    PART_STORE* to = existing ? PartStoreOpenWriteOnly(destination.c_str(), 0, 0, &callback, &error)
                              : PartStoreCreateNew(destination.c_str(), nullptr, 0, 0, createFlags,
                                                   &callback, &error);
    // CopyPartition gets N+1, so N=0 on the command line reaches it as 1.
    kwRet rc = to != nullptr ? CopyPartition(to, from, index + 1, 0) : static_cast<kwRet>(error);
    // A new destination is deleted without a commit when the copy failed. An existing destination
    // is committed either way, and the copy's error takes precedence over Commit's code.
    if (to != nullptr && rc != KW_OK && !existing) {
        to->DeleteImage(); // a new image that got no partition is not left behind
    } else if (to != nullptr) {
        const int32_t committed = to->Commit();
        rc = rc != KW_OK ? rc : static_cast<kwRet>(committed);
    }
    if (to != nullptr)
        to->Release();
    from->Release();
    return rc;
}
