// The bytes that follow a file's data in a partition's stored stream, read
// with it when the reader jumps from place to place.
//
// A reader going round the folders of a volume (file k of every folder, then
// file k + 1 of every folder, as a selection restored by name reads them)
// finds the next file of a folder where the last one ended. The chunk of the
// image that holds it has often left the image's cache by then, and would be
// decoded again for a few KiB; a piece of what follows each file, read while
// its chunk is still at hand, serves the next file instead. A reader that
// reads on from where it stopped needs none: the image serves it from the
// chunk it is in. Pieces that go unused stop the reading on for a while.
//
// Pure: keeps bytes and decides, reads nothing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kw::imgaccess {

// Owns up to `slots` pieces of `pieceBytes` bytes each (allocated as first
// needed), keyed by stream offset, and the account of their use.
class READ_ON_PIECES {
public:
    READ_ON_PIECES(uint32_t pieceBytes, uint32_t slots) : pieceBytes_(pieceBytes), slots_(slots) {}

    // Copies what a piece holds from `offset` on, at most `length` bytes;
    // the bytes copied (0: no piece holds offset). A piece read to its end
    // goes.
    uint32_t Take(uint64_t offset, uint8_t* out, uint32_t length);
    // After a read of the stream that ended at `end` and began at `begin`:
    // whether to read on from end (the reader jumped here, no piece holds
    // end, and the pieces have been of use lately). Counts the read.
    bool WantsReadOn(uint64_t begin, uint64_t end);
    // A buffer of PieceBytes() for the piece at offset (the least recently
    // used one is given up); null without memory. Keep makes it a piece of
    // `length` bytes.
    uint8_t* Prepare(uint64_t offset);
    void Keep(uint32_t length);
    void Clear();

    uint32_t PieceBytes() const { return pieceBytes_; }
    uint32_t Held() const;

private:
    struct Piece {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t offset = 0;
        uint32_t length = 0; // 0: empty
        uint64_t lastUse = 0;
        bool used = false; // served a read
    };
    Piece* Holding(uint64_t offset);
    void Drop(Piece& piece);

    const uint32_t pieceBytes_;
    const uint32_t slots_;
    std::vector<Piece> pieces_;
    Piece* prepared_ = nullptr;
    uint64_t clock_ = 0;
    uint64_t lastEnd_ = UINT64_MAX; // where the last read ended
    // Pieces used and pieces given up unused since the last account; reads
    // left before reading on is tried again.
    uint32_t useful_ = 0, wasted_ = 0, pause_ = 0;
};

} // namespace kw::imgaccess
