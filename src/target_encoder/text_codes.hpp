#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "category_map.hpp"

namespace target_encoder {

// A byte string that lies elsewhere, held as Arrow's string views hold
// theirs: its size and first four bytes, then its next eight bytes when it
// has at most twelve, else where all of them lie. Texts of at most twelve
// bytes then compare and hash without reading memory elsewhere, which a
// map's lookups would otherwise miss the cache on.
class Text {
public:
    // The most bytes a text holds itself.
    static constexpr std::size_t inline_size = 12;

    // Sizes of 2**32 bytes and more have no room here: the caller must refuse them.
    Text(const char* bytes, std::uint32_t size) noexcept {
        std::array<char, inline_size> leading{};
        if (size != 0) std::memcpy(leading.data(), bytes, std::min<std::size_t>(size, inline_size));
        std::uint32_t prefix = 0;
        std::memcpy(&prefix, leading.data(), sizeof(prefix));
        std::uint64_t next = 0;
        std::memcpy(&next, leading.data() + sizeof(prefix), sizeof(next));
        *this = Text(bytes, size, prefix, next);
    }

    // The text of `size` bytes at `bytes`, where at least twelve bytes can be
    // read, whatever the size, as in a string view: read as two words at
    // once, the bytes past the size masked off.
    static Text padded(const char* bytes, std::uint32_t size) noexcept {
        if constexpr (std::endian::native != std::endian::little) {
            return {bytes, size};
        } else {
            std::uint32_t prefix = 0;
            std::memcpy(&prefix, bytes, sizeof(prefix));
            std::uint64_t next = 0;
            std::memcpy(&next, bytes + sizeof(prefix), sizeof(next));
            if (size < sizeof(prefix)) prefix &= (std::uint32_t{1} << (8 * size)) - 1;
            if (size <= sizeof(prefix)) {
                next = 0;
            } else if (size < inline_size) {
                next &= (std::uint64_t{1} << (8 * (size - sizeof(prefix)))) - 1;
            }
            return {bytes, size, prefix, next};
        }
    }

    // Trivial, so that maps hold texts in slots left uninitialised until used.
    Text() = default;

    std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(head_); }

    // The text's bytes: where they lie, or for a text held here, copied into `room`.
    std::string_view bytes_in(std::array<char, inline_size>& room) const noexcept {
        if (size() > inline_size) return {bytes(), size()};
        const auto prefix = static_cast<std::uint32_t>(head_ >> 32);
        std::memcpy(room.data(), &prefix, sizeof(prefix));
        std::memcpy(room.data() + sizeof(prefix), &tail_, sizeof(tail_));
        return {room.data(), size()};
    }

    // The first sixteen bytes as one number, zero past the size, whose order is the byte order of the texts
    // wherever the numbers differ: a sort then compares most pairs without reading their bytes again, and
    // compares the numbers in two instructions rather than by a call to memcmp.
    unsigned __int128 order_key() const noexcept {
        std::array<char, inline_size> room{};
        const std::string_view text = bytes_in(room);
        std::array<char, 2 * word_size> leading{};
        std::memcpy(leading.data(), text.data(), std::min(text.size(), leading.size()));
        std::uint64_t high = word_at(leading.data());
        std::uint64_t low = word_at(leading.data() + word_size);
        if constexpr (std::endian::native == std::endian::little) {
            high = __builtin_bswap64(high);
            low = __builtin_bswap64(low);
        }
        return static_cast<unsigned __int128>(high) << 64 | low;
    }

    // Byte by byte, each byte unsigned, a text before any longer one it begins: for UTF-8, the order of code points.
    friend std::strong_ordering operator<=>(const Text& left, const Text& right) noexcept {
        if constexpr (std::endian::native == std::endian::little) {
            // The first bytes, and all of two texts held here, compare as big-endian numbers; padded with zeros, a
            // text is then only equal to a longer one it begins.
            const std::uint32_t left_prefix = __builtin_bswap32(static_cast<std::uint32_t>(left.head_ >> 32));
            const std::uint32_t right_prefix = __builtin_bswap32(static_cast<std::uint32_t>(right.head_ >> 32));
            if (left_prefix != right_prefix) return left_prefix <=> right_prefix;
            if (left.size() <= inline_size && right.size() <= inline_size) {
                const std::uint64_t left_tail = __builtin_bswap64(left.tail_);
                const std::uint64_t right_tail = __builtin_bswap64(right.tail_);
                if (left_tail != right_tail) return left_tail <=> right_tail;
                return left.size() <=> right.size();
            }
        }
        std::array<char, inline_size> left_room{};
        std::array<char, inline_size> right_room{};
        return left.bytes_in(left_room).compare(right.bytes_in(right_room)) <=> 0;
    }

    friend bool operator==(const Text& left, const Text& right) noexcept {
        if (left.head_ != right.head_) return false;
        if (left.size() <= inline_size) return left.tail_ == right.tail_;
        // A word at a time, the last one ending with the text and overlapping the one before: no call to memcmp,
        // whose cost would be most of a short text's comparison.
        const char* left_bytes = left.bytes();
        const char* right_bytes = right.bytes();
        const std::size_t last = left.size() - word_size;
        for (std::size_t at = 0; at < last; at += word_size) {
            if (word_at(left_bytes + at) != word_at(right_bytes + at)) return false;
        }
        return word_at(left_bytes + last) == word_at(right_bytes + last);
    }

    // Asks the cache for the bytes of a text that lies elsewhere; it changes nothing.
    void prefetch_bytes() const noexcept {
        if (size() > inline_size) __builtin_prefetch(bytes());
    }

    std::uint64_t hash() const noexcept {
        if (size() <= inline_size) {
            const unsigned __int128 product =
                static_cast<unsigned __int128>(head_ ^ 0x9e3779b97f4a7c15ULL) * (tail_ ^ 0xbf58476d1ce4e5b9ULL);
            return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
        }
        // A word at a time after the size, as equality compares them.
        std::uint64_t hash = size();
        const char* all = bytes();
        const std::size_t last = size() - word_size;
        for (std::size_t at = 0; at < last; at += word_size) hash = folded(hash, word_at(all + at));
        return mixed_bits(folded(hash, word_at(all + last)));
    }

private:
    // From the first four bytes and the next eight, zero past the size.
    Text(const char* bytes, std::uint32_t size, std::uint32_t prefix, std::uint64_t next) noexcept
        : head_(size | (std::uint64_t{prefix} << 32)),
          tail_(size <= inline_size ? next : std::bit_cast<std::uint64_t>(bytes)) {}

    const char* bytes() const noexcept { return std::bit_cast<const char*>(tail_); }

    static constexpr std::size_t word_size = sizeof(std::uint64_t);

    static std::uint64_t word_at(const char* bytes) noexcept {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, word_size);
        return word;
    }
    static std::uint64_t folded(std::uint64_t hash, std::uint64_t word) noexcept {
        hash = (hash ^ word) * 0xbf58476d1ce4e5b9ULL;
        return hash ^ (hash >> 31);
    }

    std::uint64_t head_;
    std::uint64_t tail_;
};

struct TextHash {
    std::uint64_t operator()(const Text& text) const noexcept { return text.hash(); }
};

// How many texts a batch of lookups (for_each_prefetched) holds at most.
inline constexpr std::size_t text_batch_size = 256;

// Whether looking texts up in a map of `entries` texts a batch at a time
// (for_each_prefetched) is faster than one at a time: once the map
// outgrows the nearer caches. Before, gathering a batch costs more than the
// misses it hides.
inline bool text_batches_pay(std::size_t entries) noexcept { return entries > (std::size_t{1} << 14); }

// Calls `look_up(index, hash)` for each of `texts` (at most text_batch_size)
// in order, with the text's hash. A map of many texts misses the cache
// twice a lookup, on the slot and then on the bytes of a long text it
// holds: each text's first slot is asked for some lookups ahead of its own,
// and the bytes of the text found there fewer lookups ahead, once that slot
// has arrived, so that lookups wait on them far less.
template <class Value, class LookUp>
void for_each_prefetched(const KeyMap<Text, Value, TextHash>& map, std::span<const Text> texts, LookUp&& look_up) {
    constexpr std::size_t slot_distance = 16;
    constexpr std::size_t bytes_distance = 8;
    std::array<std::uint64_t, text_batch_size> hashes;
    for (std::size_t index = 0; index < texts.size(); ++index) hashes[index] = texts[index].hash();
    for (std::size_t index = 0; index < std::min(slot_distance, texts.size()); ++index) map.prefetch(hashes[index]);
    for (std::size_t index = 0; index < texts.size(); ++index) {
        if (index + slot_distance < texts.size()) map.prefetch(hashes[index + slot_distance]);
        if (index + bytes_distance < texts.size()) {
            if (const Text* candidate = map.first_candidate(hashes[index + bytes_distance])) {
                candidate->prefetch_bytes();
            }
        }
        look_up(index, hashes[index]);
    }
}

// Codes texts by first appearance: the first text met is 0, the next text
// unlike it 1, and so on.
class FirstSeenTexts {
public:
    std::int64_t code_of(Text text) { return code_of(text, text.hash()); }

    // Whether texts are coded faster by `code_batch` than one at a time (text_batches_pay).
    bool codes_faster_in_batches() const noexcept { return text_batches_pay(code_of_.size()); }

    // Writes to `codes` the code of each of `texts` (at most
    // text_batch_size), as `code_of` would one after the other, with the
    // lookups' cache misses overlapped (for_each_prefetched).
    void code_batch(std::span<const Text> texts, std::span<std::int64_t> codes) {
        for_each_prefetched(code_of_, texts,
                            [&](std::size_t index, std::uint64_t hash) { codes[index] = code_of(texts[index], hash); });
    }

    // The texts met, in the order of their codes.
    const std::vector<Text>& texts() const noexcept { return texts_; }

private:
    std::int64_t code_of(Text text, std::uint64_t hash) {
        if (const std::int64_t* code = code_of_.find(text, hash)) return *code;
        return new_code(text, hash);
    }

    // Out of line, so that the lookup of a text already met inlines into the loops over rows.
    [[gnu::noinline]] std::int64_t new_code(Text text, std::uint64_t hash) {
        const Text kept = text.size() <= Text::inline_size ? text : Text(kept_bytes(text), text.size());
        const auto code = static_cast<std::int64_t>(texts_.size());
        code_of_.try_emplace(kept, code, hash);
        texts_.push_back(kept);
        return code;
    }

    // Bytes of the texts this holds in blocks of its own, side by side: a
    // lookup that compares a row's text with one met long before then reads
    // memory that the other lookups keep in cache, not the place far back in
    // the column where that text was met.
    static constexpr std::size_t block_size = std::size_t{1} << 16;

    const char* kept_bytes(Text text) {
        if (text.size() > room_left_) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(block_size, text.size())));
            room_ = blocks_.back().get();
            room_left_ = std::max<std::size_t>(block_size, text.size());
        }
        std::array<char, Text::inline_size> unused{};
        const std::string_view bytes = text.bytes_in(unused);
        char* kept = room_;
        std::memcpy(kept, bytes.data(), bytes.size());
        room_ += bytes.size();
        room_left_ -= bytes.size();
        return kept;
    }

    KeyMap<Text, std::int64_t, TextHash> code_of_;
    std::vector<Text> texts_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* room_ = nullptr;
    std::size_t room_left_ = 0;
};

// The rank of each text in byte order, all texts different.
inline std::vector<std::int64_t> byte_order_ranks(std::span<const Text> texts) {
    struct Keyed {
        unsigned __int128 key;
        std::int64_t code;
    };
    std::vector<Keyed> ordered(texts.size());
    for (std::size_t code = 0; code < texts.size(); ++code) {
        ordered[code] = {texts[code].order_key(), static_cast<std::int64_t>(code)};
    }
    std::ranges::sort(ordered, [&](const Keyed& left, const Keyed& right) {
        if (left.key != right.key) return left.key < right.key;
        return texts[static_cast<std::size_t>(left.code)] < texts[static_cast<std::size_t>(right.code)];
    });
    std::vector<std::int64_t> ranks(texts.size());
    for (std::size_t rank = 0; rank < ordered.size(); ++rank) {
        ranks[static_cast<std::size_t>(ordered[rank].code)] = static_cast<std::int64_t>(rank);
    }
    return ranks;
}

// The texts of fitted categories, each with the code a value equal to it
// gets.
using TextCodes = KeyMap<Text, std::int64_t, TextHash>;

// Writes to `codes` the code of each of `texts` (at most text_batch_size)
// in `code_of`, or `absent` for a text it lacks, with the lookups' cache
// misses overlapped (for_each_prefetched).
inline void find_batch(const TextCodes& code_of, std::span<const Text> texts, std::span<std::int64_t> codes,
                       std::int64_t absent) {
    for_each_prefetched(code_of, texts, [&](std::size_t index, std::uint64_t hash) {
        const std::int64_t* found = code_of.find(texts[index], hash);
        codes[index] = found != nullptr ? *found : absent;
    });
}

}  // namespace target_encoder
