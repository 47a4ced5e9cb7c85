// Own-method blocks written by hand for the decoder tests.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace codec_test {

// Writes blocks by hand: 16-bit little-endian words, most significant bit
// first, with every main length sent as a plain pre-code symbol.
class BlockWriter {
public:
    BlockWriter() { bytes_ = {0x81, 0x00}; }
    void Bits(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) {
            word_ = uint16_t(word_ << 1 | (value >> i & 1));
            if (++used_ == 16) {
                Flush();
            }
        }
    }
    std::vector<uint8_t> Done() {
        if (used_ > 0) {
            word_ = uint16_t(word_ << (16 - used_));
            Flush();
        }
        return bytes_;
    }
    // Sends the code lengths: the pre-code gives lengths 0 and `main`'s values
    // each a plain symbol; `pre` maps pre-code symbols to their lengths.
    void Header(uint32_t f, uint32_t last, const std::map<int, int>& pre,
                const std::map<int, int>& main) {
        Bits(f, 3);
        Bits(last, 5);
        auto len = [&pre](int s) { return pre.count(s) ? pre.at(s) : 0; };
        Bits(len(0), 4);
        for (uint32_t s = f + 1; s <= last; ++s) {
            Bits(len(s), 4);
        }
        if (last != 21) {
            for (int s = 16; s <= 21; ++s) {
                Bits(len(s), 4);
            }
        }
        preCodes_ = Canonical(pre);
        mainCodes_ = Canonical(main);
        for (int s = 0; s < 336; ++s) {
            int l = main.count(s) ? main.at(s) : 0;
            Pre(l);
        }
    }
    void Pre(int symbol) { Bits(preCodes_.at(symbol).first, preCodes_.at(symbol).second); }
    void Sym(int symbol) { Bits(mainCodes_.at(symbol).first, mainCodes_.at(symbol).second); }

    // symbol -> (code, length), canonical order.
    static std::map<int, std::pair<uint32_t, uint32_t>> Canonical(const std::map<int, int>& lens) {
        std::map<int, std::pair<uint32_t, uint32_t>> out;
        uint32_t code = 0;
        for (int l = 1; l <= 15; ++l) {
            for (auto [s, sl] : lens) {
                if (sl == l) {
                    out[s] = {code++, l};
                }
            }
            code <<= 1;
        }
        return out;
    }

private:
    void Flush() {
        bytes_.push_back(uint8_t(word_));
        bytes_.push_back(uint8_t(word_ >> 8));
        word_ = 0;
        used_ = 0;
    }
    std::vector<uint8_t> bytes_;
    uint16_t word_ = 0;
    uint32_t used_ = 0;
    std::map<int, std::pair<uint32_t, uint32_t>> preCodes_, mainCodes_;
};

} // namespace codec_test
