// The image side of kwfs: SOURCE image:FILE:N (partition N of an image,
// counted from 0, walked and read through CreateImageAccess and the read
// hook) and the copy command (CopyPartition between two images).
#pragma once

#include "engine/core/kwret.h"
#include "engine/disk/kwlib.h"
#include "engine/imgaccess/imgaccess.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One listed entry, as kwfs prints it.
struct KwfsRow {
    std::string path; // "/" separated, no leading "/"
    bool dir = false;
    uint64_t size = 0;
    KW_DATE date;
    KW_TIME time;
    uint32_t attrs = 0;
    std::string shortName;
    std::string sha;
    kwRet error = KW_OK; // a file --hash could not read, a folder that could not be listed
    std::string missing; // the file of the image's set its read or listing met missing
};

// The text kwfs shows for a failure: for a cancel that a password question
// left unanswered, which password was wanting (none given, or the one given
// refused), as the editor says it; else the code's text.
std::string KwfsFailureText(kwRet rc);

// A kwfs path ("/" between names, as rows show them) below `root` in the
// engine's form, each name joined by kw::fs::JoinVolumePath:
// ERR_NAME_NOT_REACHABLE for a name no engine path reaches (one holding
// '\\'), which *unreachable then holds.
kwRet KwfsEnginePath(const std::string& root, const std::string& path, std::string* out,
                     std::string* unreachable = nullptr);

// True for a SOURCE of the image form.
bool IsImageSource(const std::string& source);

// A partition of an image opened for kwfs.
class KwfsImage {
public:
    KwfsImage() = default;
    ~KwfsImage();
    KwfsImage(const KwfsImage&) = delete;
    KwfsImage& operator=(const KwfsImage&) = delete;

    // "image:FILE:N"; ERR_BAD_ARGUMENT when malformed, ERR_FILE_NOT_FOUND
    // when the image has no partition N, else the code of the open.
    kwRet Open(const std::string& source, const std::string& password);
    // Every entry below the partition's root (not "." and ".."), files
    // hashed with `hash`; a folder below the root that cannot be listed is
    // a row with its error, and the walk goes on. The code of the root's
    // listing when that fails.
    kwRet Walk(bool hash, std::vector<KwfsRow>& rows);
    // One file's bytes, piece by piece.
    kwRet Read(const std::string& path, const std::function<kwRet(const uint8_t*, uint32_t)>& sink);
    // The file of the image's set that the partition's last failure met
    // missing (1810); empty when none.
    std::string MissingFile() const;

private:
    kwRet WalkFolder(const std::string& shown, int depth, bool hash, std::vector<KwfsRow>& rows);

    IMGACCESS* image_ = nullptr;
    std::string root_; // "\PartitionN"
    // One buffer for every file a walk reads, as the raw side keeps: made
    // once, not zero-filled per file.
    std::unique_ptr<uint8_t[]> buffer_;
};

// kwfs copy SRC.kwi:N DST.kwi: partition N (from 0) of SRC appended to DST,
// which is created with `createFlags` when it does not exist (and deleted
// again when the copy fails).
kwRet KwfsCopy(const std::string& source, const std::string& destination,
               const std::string& password, uint32_t createFlags);
