/*
 * Tests Text, a byte-string view with equality, hashing and unsigned byte order. It also tests
 * FirstSeenTexts, which codes texts by first appearance, along with byte_order_ranks, and
 * TextCodes with find_batch. The shared texts list probes sizes near where a text stops fitting in
 * its own words, near-duplicates and zero bytes. PaddedBytes checks that bytes past a text's size
 * never matter. Batch calls are compared with one-at-a-time results at batch sizes 1, 7 and
 * text_batch_size.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "target_encoder/text_codes.hpp"

namespace target_encoder {
namespace {

// The Text points into the string's buffer, so the string must outlive it; the size is narrowed to
// uint32.
Text text_of(const std::string& bytes) { return {bytes.data(), static_cast<std::uint32_t>(bytes.size())}; }

// The bytes followed by garbage, as a string view's padding or the next text in a data buffer may be.
struct PaddedBytes {
    // Sixteen nonzero filler bytes follow the text, so any read past its size sees bytes unlike
    // the zeros used in the texts list.
    explicit PaddedBytes(const std::string& bytes) : storage(bytes + std::string(16, '\xa5')) {}
    // Only the first size bytes belong to the Text, and storage must stay alive while the Text is
    // used.
    Text text(std::size_t size) const { return Text::padded(storage.data(), static_cast<std::uint32_t>(size)); }
    std::string storage;
};

// Texts around the sizes where a text stops fitting in its own words, texts alike but for one byte, and zero
// bytes, which must count as bytes and not as padding.
const std::vector<std::string> texts = {
    "",
    std::string(1, '\0'),
    std::string(2, '\0'),
    "a",
    "abc",
    "abcd",
    "abcde",
    "abcdefghijk",
    "abcdefghijkl",
    "abcdefghijkm",
    "abcdefghijklm",
    "abcdefghijkln",
    std::string("abcd\0\0\0\0\0\0\0\0", 12),
    std::string("abcd\0\0\0\0\0\0\0", 11),
    "a much longer text that lies elsewhere",
    "a much longer text that lies elsewherE",
    "abcdefghijklmnop",
    std::string("abcdefghijklmnop\0", 17),
    "abcdefghijklmnopq",
    "abcdefghijklmnoq",
    "\xc3\xa9t\xc3\xa9",
};

TEST(Text, EqualExactlyWhenTheBytesAre) {
    for (const std::string& left : texts) {
        for (const std::string& right : texts) {
            // Every pair is checked, including the empty text against one and two zero bytes,
            // which differ only in size.
            EXPECT_EQ(text_of(left) == text_of(right), left == right) << left << " vs " << right;
        }
    }
}

TEST(Text, PaddedTextsEqualAndHashAsPlainOnes) {
    for (const std::string& bytes : texts) {
        const PaddedBytes padded(bytes);
        const Text plain = text_of(bytes);
        // The padded view must equal and hash like the plain one, so the filler never takes part.
        EXPECT_TRUE(padded.text(bytes.size()) == plain) << bytes;
        EXPECT_EQ(padded.text(bytes.size()).hash(), plain.hash()) << bytes;
        // A copy elsewhere is the same text.
        const std::string copy = bytes;
        // A copy at another address must match as well, so equality and hash depend only on the
        // bytes.
        EXPECT_TRUE(text_of(copy) == plain);
        EXPECT_EQ(text_of(copy).hash(), plain.hash());
    }
}

TEST(Text, HashesSpreadTextsThatDifferInOneCharacter) {
    // Category names that share their first bytes, as generated ones do: the low bits that pick a slot must differ.
    std::vector<std::uint64_t> slots(1 << 12, 0);
    for (int number = 0; number < 1000; ++number) {
        // substr(1) drops the leading 1 of 1000000 + number, giving names cat_000000 to cat_000999
        // that differ only in their last bytes.
        const std::string name = "cat_" + std::to_string(1000000 + number).substr(1);
        // Masking with slots.size() - 1, which is 4095, keeps the low 12 bits of the hash as the
        // slot.
        ++slots[text_of(name).hash() & (slots.size() - 1)];
    }
    std::uint64_t crowded = 0;
    // crowded sums the texts in slots that hold more than two, so a hash that ignored the last
    // bytes would pile names up and exceed 30.
    for (const std::uint64_t count : slots) crowded += count > 2 ? count : 0;
    EXPECT_LT(crowded, 30U);
}

TEST(FirstSeenTexts, CodesFollowFirstAppearance) {
    const std::vector<std::string> rows = {"b", "",  "a much longer text that lies elsewhere", "b",
                                           "",  "c", "a much longer text that lies elsewhere"};
    FirstSeenTexts seen;
    std::vector<std::int64_t> codes;
    for (const std::string& row : rows) codes.push_back(seen.code_of(text_of(row)));
    // The codes are 0 for b, 1 for the empty text, 2 for the long text and 3 for c. Repeats get
    // their first code, and the empty text is an ordinary category.
    EXPECT_EQ(codes, (std::vector<std::int64_t>{0, 1, 2, 0, 1, 3, 2}));
    ASSERT_EQ(seen.texts().size(), 4U);
    // texts() is indexed by code and holds each text once.
    EXPECT_TRUE(seen.texts()[2] == text_of(rows[2]));
}

TEST(FirstSeenTexts, ManyTextsGrowTheMapAndKeepTheirCodes) {
    std::vector<std::string> names;
    // number * 7919 gives 5000 distinct names, enough for the map to grow many times.
    for (int number = 0; number < 5000; ++number) names.push_back("name " + std::to_string(number * 7919));
    FirstSeenTexts seen;
    for (std::size_t row = 0; row < names.size(); ++row) {
        ASSERT_EQ(seen.code_of(text_of(names[row])), static_cast<std::int64_t>(row));
    }
    // Looking the names up again, last first, must return the same codes after all growth and add
    // no entries.
    for (std::size_t row = names.size(); row-- > 0;) {
        EXPECT_EQ(seen.code_of(text_of(names[row])), static_cast<std::int64_t>(row));
    }
    EXPECT_EQ(seen.texts().size(), names.size());
}

TEST(FirstSeenTexts, BatchesAreCodedAsTextsOneAtATime) {
    // New texts repeated within a batch, short and long ones, enough to grow the map while a batch is coded.
    std::vector<std::string> rows;
    for (int number = 0; number < 3000; ++number) {
        const std::string name = (number % 3 == 0 ? "a text longer than twelve bytes " : "t") + std::to_string(number);
        rows.push_back(name);
        rows.push_back(name);
        // The third row, t followed by number / 2, is sometimes new and sometimes a text already
        // coded, possibly earlier in the same batch.
        rows.push_back("t" + std::to_string(number / 2));
    }
    FirstSeenTexts one_at_a_time;
    std::vector<std::int64_t> expected;
    for (const std::string& row : rows) expected.push_back(one_at_a_time.code_of(text_of(row)));
    // 9000 rows do not split evenly into batches of 7, so a short last batch is covered too.
    for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, text_batch_size}) {
        FirstSeenTexts batched;
        std::vector<std::int64_t> codes(rows.size());
        for (std::size_t first = 0; first < rows.size(); first += batch) {
            const std::size_t count = std::min(batch, rows.size() - first);
            std::vector<Text> texts;
            for (std::size_t row = first; row < first + count; ++row) texts.push_back(text_of(rows[row]));
            // Each batch writes its codes into the slice of codes for its own rows.
            batched.code_batch(texts, std::span(codes).subspan(first, count));
        }
        EXPECT_EQ(codes, expected) << "batches of " << batch;
        EXPECT_EQ(batched.texts().size(), one_at_a_time.texts().size());
    }
}

TEST(FirstSeenTexts, TextsOutliveTheBytesTheyWereMetIn) {
    FirstSeenTexts seen;
    {
        std::vector<std::string> rows = {"a text longer than twelve bytes", "short", std::string(70000, 'x')};
        for (const std::string& row : rows) seen.code_of(text_of(row));
        // The source bytes are overwritten after coding, so texts that only pointed at them would
        // now read as question marks.
        for (std::string& row : rows) row.assign(row.size(), '?');
    }
    const std::vector<std::string> expected = {"a text longer than twelve bytes", "short", std::string(70000, 'x')};
    ASSERT_EQ(seen.texts().size(), expected.size());
    for (std::size_t code = 0; code < expected.size(); ++code) {
        // bytes_in is given a buffer of Text::inline_size bytes, and its result must match the
        // original string for short, long and 70000-byte texts.
        std::array<char, Text::inline_size> room{};
        EXPECT_EQ(seen.texts()[code].bytes_in(room), expected[code]);
        EXPECT_EQ(seen.code_of(text_of(expected[code])), static_cast<std::int64_t>(code));
    }
}

TEST(Text, OrderIsTheBytesUnsignedShorterFirst) {
    for (const std::string& left : texts) {
        for (const std::string& right : texts) {
            // Comparing as unsigned char puts bytes such as 0xc3 after ASCII even where char is
            // signed.
            const auto unsigned_order = std::lexicographical_compare(
                left.begin(), left.end(), right.begin(), right.end(),
                [](char a, char b) { return static_cast<unsigned char>(a) < static_cast<unsigned char>(b); });
            EXPECT_EQ(text_of(left) < text_of(right), unsigned_order) << left << " vs " << right;
            // Padded texts must order by their own bytes only.
            EXPECT_EQ(PaddedBytes(left).text(left.size()) < PaddedBytes(right).text(right.size()), unsigned_order);
        }
    }
}

TEST(Text, ByteOrderRanksSortTheTexts) {
    const std::vector<std::string> names = {"b", "\xc3\xa9", "", "abcdefghijklm", "a", "abcdefghijkl"};
    std::vector<Text> listed;
    for (const std::string& name : names) listed.push_back(text_of(name));
    // Sorted by bytes the order is "", "a", "abcdefghijkl", "abcdefghijklm", "b", then the
    // two-byte text, so each input gets that position. Empty input gives empty ranks.
    EXPECT_EQ(byte_order_ranks(listed), (std::vector<std::int64_t>{4, 5, 0, 3, 1, 2}));
    EXPECT_TRUE(byte_order_ranks({}).empty());
    // Texts that share their first sixteen bytes, or differ only by trailing zero bytes, are ordered by all of them.
    std::vector<Text> all;
    for (const std::string& text : texts) all.push_back(text_of(text));
    const std::vector<std::int64_t> ranks = byte_order_ranks(all);
    for (std::size_t left = 0; left < texts.size(); ++left) {
        for (std::size_t right = 0; right < texts.size(); ++right) {
            // Ranks must agree with operator< on every pair of the shared texts.
            EXPECT_EQ(ranks[left] < ranks[right], all[left] < all[right]) << texts[left] << " vs " << texts[right];
        }
    }
}

TEST(TextCodes, FindsTheCodeOfEachStoredTextAndNoOther) {
    // The map holds the categories' bytes where they lie, so they must outlive it.
    const std::vector<std::string> categories = {"EWR", "a much longer text that lies elsewhere"};
    TextCodes code_of(3);
    code_of.try_emplace(text_of(categories[0]), 4);
    code_of.try_emplace(text_of(categories[1]), 7);
    // ASSERT stops the test before a null result could be dereferenced. Lookups use fresh
    // literals, so matching goes by bytes.
    ASSERT_NE(code_of.find(text_of("EWR")), nullptr);
    EXPECT_EQ(*code_of.find(text_of("EWR")), 4);
    EXPECT_EQ(*code_of.find(text_of("a much longer text that lies elsewhere")), 7);
    EXPECT_EQ(code_of.find(text_of("JFK")), nullptr);
    // A text that differs only in the case of its last byte must not be found.
    EXPECT_EQ(code_of.find(text_of("a much longer text that lies elsewherE")), nullptr);
}

TEST(TextCodes, BatchesFindWhatTextsOneAtATimeFind) {
    // Short and long texts, stored and not, in a map large enough that its lookups miss the cache.
    std::vector<std::string> stored;
    for (int number = 0; number < 40000; ++number) {
        // Even numbers give long names and odd numbers give short ones.
        stored.push_back((number % 2 == 0 ? "a text longer than twelve bytes " : "t") + std::to_string(number));
    }
    TextCodes code_of(stored.size());
    for (std::size_t code = 0; code < stored.size(); ++code) {
        code_of.try_emplace(text_of(stored[code]), static_cast<std::int64_t>(code));
    }
    std::vector<std::string> rows;
    for (int number = 0; number < 3000; ++number) {
        // Stepping by 13 modulo 40000 picks stored texts. The long names with odd numbers are
        // never stored, so they miss while sharing a long prefix with stored ones.
        rows.push_back(stored[static_cast<std::size_t>(number * 13) % stored.size()]);
        rows.push_back("unseen " + std::to_string(number));
        rows.push_back("a text longer than twelve bytes " + std::to_string(number * 2 + 1));
    }
    std::vector<Text> texts;
    std::vector<std::int64_t> expected;
    for (const std::string& row : rows) {
        texts.push_back(text_of(row));
        const std::int64_t* found = code_of.find(texts.back());
        // -2 marks a miss here and is the same value find_batch is given to write for misses.
        expected.push_back(found != nullptr ? *found : -2);
    }
    for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, text_batch_size}) {
        std::vector<std::int64_t> codes(rows.size());
        for (std::size_t first = 0; first < rows.size(); first += batch) {
            const std::size_t count = std::min(batch, rows.size() - first);
            find_batch(code_of, std::span<const Text>(texts).subspan(first, count),
                       std::span(codes).subspan(first, count), -2);
        }
        EXPECT_EQ(codes, expected) << "batches of " << batch;
    }
}

}  // namespace
}  // namespace target_encoder
