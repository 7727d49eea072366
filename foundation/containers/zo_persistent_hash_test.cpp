/*
 * Exercises the persistent hash on real files in a temporary directory and checks the bytes it
 * leaves there, not just what its calls return. The hash and the file layout are written out a
 * second time here, so the table is compared with an independent reading of the format. Tests
 * typically fill a table through its public functions, close it or read the file beside it, and
 * compare against expected bytes or a std::map model. Others damage a good file in a chosen spot
 * or make a write fail through a resource limit, and then check the status, the traces and the
 * file.
 */
#include "foundation/containers/zo_persistent_hash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/base/level_scope.h"
#include "foundation/base/module_levels.h"
#include "foundation/base/trace_capture.h"
#include "foundation/sys/sys_test_util.h"

namespace
{

// 20 bytes of fields plus 4096 * 8 bytes of buckets, as a literal rather than
// ZO_PHASH_HEADER_SIZE, so an accidental change of the format makes the tests fail.
constexpr uint32_t HEADER = 32788;

using systest::readFile;
using systest::writeFile;

uint32_t be(const std::string &f, size_t at)
{
    // Each char goes through uint8_t first: where char is signed, a byte such as 0x83 would
    // otherwise extend its sign into the upper bits.
    return (static_cast<uint32_t>(static_cast<uint8_t>(f[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(f[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(f[at + 2])) << 8) |
           static_cast<uint8_t>(f[at + 3]);
}

// Native order is little-endian on the platforms this runs on.
uint32_t le(const std::string &f, size_t at)
{
    return static_cast<uint8_t>(f[at]) |
           (static_cast<uint32_t>(static_cast<uint8_t>(f[at + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(f[at + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(f[at + 3])) << 24);
}

// Overwrites four bytes in place to plant a false offset, length or count; 0x7FFFFFF0 is stored as
// F0 FF FF 7F. The string must already reach past at + 3.
void putLe(std::string &f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        f[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// The table's hash, written again from its definition.
uint32_t bucketOf(const std::string &key)
{
    // Must give the same bucket as zoPersistentHashFunc for keys up to 255 bytes. It uses the full
    // key size, with no mask to 8 bits.
    uint32_t h = 0;
    size_t i = 0;
    for (; i + 4 <= key.size(); i += 4) {
        uint32_t w = le(key, i);
        h = h ^ w ^ (w << 7) ^ (w >> 5);
    }
    for (; i < key.size(); i++) {
        h ^= static_cast<uint8_t>(key[i]) * 65537u;
    }
    return (h ^ (h >> 16)) & 0xFFF;
}

// n keys that share the bucket of "k0".
std::vector<std::string> keysOfOneBucket(size_t n)
{
    // Keys come out in counting order, starting with "k0" itself. For "k0" the hash is 0x005b005b
    // before the last fold and 0x005b0000 after it, so its bucket is 0; "k1" lands there too and
    // is the second key.
    std::vector<std::string> keys;
    // The upper limit ends the search if too few keys match, and the check below then reports it.
    for (int i = 0; keys.size() < n && i < 10000000; i++) {
        std::string k = "k" + std::to_string(i);
        if (bucketOf(k) == bucketOf("k0")) {
            keys.push_back(k);
        }
    }
    EXPECT_EQ(keys.size(), n);
    return keys;
}

// An independent reader of the file format: every key and value reachable
// from the buckets, checking the layout rules on the way.
struct Reader {
    uint32_t kind = 0, version = 0, format = 0, count = 0, countPlusOne = 0;
    std::map<std::string, std::string> entries;
    // Where each key's record starts, so that tests can compare links or aim damage at one
    // particular record.
    std::map<std::string, uint32_t> offsets;

    explicit Reader(const std::string &f)
    {
        EXPECT_GE(f.size(), HEADER);
        kind = be(f, 0);
        version = be(f, 4);
        format = be(f, 8);
        count = le(f, 12);
        countPlusOne = le(f, 16);
        for (uint32_t b = 0; b < 4096; b++) {
            uint32_t head = le(f, 20 + b * 8);
            // Insert stores the head twice, and both copies must agree once it has returned.
            EXPECT_EQ(le(f, 24 + b * 8), head) << "copy of the head of bucket " << b;
            uint32_t off = head;
            while (off != 0) {
                EXPECT_GE(off, HEADER);
                // The header's 32,788 bytes are a multiple of 4 and each record is padded to one,
                // so each record starts on such a boundary.
                EXPECT_EQ(off % 4, 0u);
                uint32_t next = le(f, off);
                EXPECT_EQ(le(f, off + 4), next);
                uint32_t valLen = le(f, off + 8);
                uint32_t keyLen = static_cast<uint8_t>(f[off + 12]);
                uint32_t keyPad = static_cast<uint8_t>(f[off + 13]);
                EXPECT_EQ(keyPad, (4 - keyLen % 4) % 4);
                EXPECT_EQ(f[off + 14], 0);
                EXPECT_EQ(f[off + 15], 0);
                std::string key = f.substr(off + 16, keyLen);
                // A record in the wrong bucket would be invisible to lookups although it is
                // linked, so the key is hashed again.
                EXPECT_EQ(bucketOf(key), b);
                std::string pad = f.substr(off + 16 + keyLen, keyPad);
                EXPECT_EQ(pad, std::string(keyPad, '\0'));
                entries[key] = f.substr(off + 16 + keyLen + keyPad, valLen);
                offsets[key] = off;
                EXPECT_LT(next, off) << "chains run from newest to oldest";
                off = next;
            }
        }
    }
};

// Gives each test its own directory and the traces of the table code. The file does not exist
// until a test writes it or opens a table for writing.
class ZoPersistentHashTest : public ::testing::Test
{
  protected:
    ZoPersistentHashTest()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvxphash.XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why it gets the string's
        // writable buffer.
        dir_ = mkdtemp(pattern.data());
        path_ = dir_ + "/lastTimeGenForDevice";
    }
    ~ZoPersistentHashTest() override
    {
        std::filesystem::remove_all(dir_);
    }
    // The expected status is checked here. When opening is refused, the result is null because the
    // constructor clears it first, and tests rely on that.
    zoPersistentHash *open(int expected = 0, uint32_t kind = 1, uint32_t version = 1)
    {
        zoPersistentHash *t = nullptr;
        EXPECT_EQ(zoPersistentHashConstruct(&t, path_.c_str(), kind, version), expected);
        return t;
    }
    zoPersistentHash *openReadOnly(int expected = 0)
    {
        zoPersistentHash *t = nullptr;
        EXPECT_EQ(zoReadOnlyPersistentHashConstruct(&t, path_.c_str(), 1, 1), expected);
        return t;
    }
    std::string find(zoPersistentHash *t, const std::string &key, int expected = 0)
    {
        void *v = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(zoPersistentHashFind(t, key.data(), key.size(), &v, &len), expected) << key;
        // Copies the value out at once, since the pointer holds just until the next operation on
        // the table. For an expected failure the empty result says nothing; the status check does
        // the work.
        return expected == 0 ? std::string(static_cast<char *>(v), len) : std::string();
    }

    std::string dir_;
    std::string path_;
    // Some of the expected messages are traced at debug level, so the level has to be that low for
    // them to be captured.
    LevelScope level_{dsLinkSupport_level, ZO_PRINTER_DEBUG};
    TraceCapture capture_;
};

} // namespace

TEST_F(ZoPersistentHashTest, FreshFileAndHeaderChecks)
{
    zoPersistentHash *t = open();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(capture_.contains("header does not exist - writing it now...\n"));
    EXPECT_EQ(zoPersistentHashNumElements(t), 0u);
    zoPersistentHashDestruct(t);

    std::string f = readFile(path_);
    ASSERT_EQ(f.size(), HEADER);
    // Kind 1, version 1 and format 20020611 = 0x01317d83, each with its high byte first.
    EXPECT_EQ(f.substr(0, 12), std::string("\0\0\0\1\0\0\0\1\x01\x31\x7d\x83", 12));
    // Everything after the format is zero, including the count + 1 field, which is first set by an
    // insert.
    EXPECT_EQ(f.substr(12), std::string(HEADER - 12, '\0'));
    // The table creates its file with mode 0600: the owner reads and writes, nobody else has
    // access.
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    capture_.clear();
    t = open();
    EXPECT_TRUE(capture_.contains("header already exisits - testing it now...\n"));
    EXPECT_EQ(zoPersistentHashNumElements(t), 0u);
    find(t, "nothing", ZO_PHASH_ELEMENT_NOT_FOUND);
    zoPersistentHashDestruct(t);

    // Another kind, version or format: refused, the file untouched.
    capture_.clear();
    EXPECT_EQ(open(ZO_PHASH_FILE_ENUM_WRONG, 2, 1), nullptr);
    EXPECT_TRUE(capture_.contains("fileEnum(0x1) != fileEnum(0x2) for " + path_ + "\n"));
    EXPECT_EQ(open(ZO_PHASH_FILE_VERSION_WRONG, 1, 7), nullptr);
    EXPECT_TRUE(capture_.contains("fileVer(1=0x1) != ZO_LOGDB_VER(7=0x7) for " + path_ + "\n"));
    std::string other = f;
    // Byte 11 is the lowest byte of the big-endian format, so 0x83 becoming 0x84 makes it
    // 20020612. Kind and version still match, which lets the check get as far as the format.
    other[11] = static_cast<char>(0x84);
    writeFile(path_, other);
    EXPECT_EQ(open(ZO_PHASH_FORMAT_VERSION_WRONG), nullptr);
    EXPECT_EQ(openReadOnly(ZO_PHASH_FORMAT_VERSION_WRONG), nullptr);
    EXPECT_TRUE(capture_.contains(
        "pHashVer(20020612=0x1317d84) != PHASH_FORMAT_VER(20020611=0x1317d83) for"));
    // Neither the writable nor the read-only attempt may have altered the refused file.
    EXPECT_EQ(readFile(path_), other);

    EXPECT_STREQ(zoPersistentHashStatusToStr(14), "ZO_PHASH_ELEMENT_NOT_FOUND");
    EXPECT_STREQ(zoPersistentHashStatusToStr(0), "ZO_PHASH_STATUS_NO_ERRORS");
    EXPECT_STREQ(zoPersistentHashStatusToStr(16), "ZO_PHASH_RESET_SIZE_INVALID");
}

TEST_F(ZoPersistentHashTest, TruncatedHeader)
{
    // 100 bytes are fewer than the header needs, so the content is not looked at, and the size
    // alone decides what happens.
    writeFile(path_, std::string(100, 'x'));
    capture_.clear();
    EXPECT_EQ(openReadOnly(ZO_PHASH_FILE_SIZE_FAILED), nullptr);
    EXPECT_TRUE(capture_.contains("File size 100 is wrong for (" + path_ + ")\n"));
    EXPECT_EQ(readFile(path_), std::string(100, 'x'));

    zoPersistentHash *t = open();
    ASSERT_NE(t, nullptr);
    ASSERT_FALSE(capture_.lines.empty());
    bool warned = false;
    // Looks at the level as well as the text, since the repair has to be reported as a warning
    // while a brand-new file gets just a debug line.
    for (const auto &l : capture_.lines) {
        warned |= l.level == ZO_PRINTER_WARN && l.text == "fixing prematurely terminated file " +
                                                              path_ + " (header not complete)\n";
    }
    EXPECT_TRUE(warned);
    zoPersistentHashDestruct(t);
    Reader r(readFile(path_));
    EXPECT_EQ(r.format, 20020611u);
    EXPECT_EQ(r.count, 0u);
    EXPECT_TRUE(r.entries.empty());
    // Exactly one header long: the new header replaced the 100 old bytes instead of being appended
    // to them.
    EXPECT_EQ(std::filesystem::file_size(path_), HEADER);
}

TEST_F(ZoPersistentHashTest, RecordLayoutFindAndResetVal)
{
    zoPersistentHash *t = open();
    ASSERT_EQ(zoPersistentHashInsert(t, "kkkk", 4, "hello", 5), 0);
    EXPECT_EQ(zoPersistentHashInsert(t, "kkkk", 4, "other", 5), ZO_PHASH_ELEMENT_ALREADY_EXISTS);
    EXPECT_EQ(zoPersistentHashNumElements(t), 1u);

    std::string f = readFile(path_);
    // 16 bytes of record header, 4 of key, no key padding, 5 of value and 3 of padding make 28.
    ASSERT_EQ(f.size(), HEADER + 28u);
    // The first record of its bucket: next and its copy are 0, then value length 5, key length 4
    // and key padding 0, followed by the data.
    EXPECT_EQ(f.substr(HEADER), std::string("\0\0\0\0\0\0\0\0\5\0\0\0\4\0\0\0kkkkhello\0\0\0", 28));
    Reader r(f);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.countPlusOne, 2u);
    EXPECT_EQ(r.entries, (std::map<std::string, std::string>{{"kkkk", "hello"}}));
    EXPECT_EQ(le(f, 20 + bucketOf("kkkk") * 8), HEADER);

    void *v = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(zoPersistentHashFind(t, "kkkk", 4, &v, &len), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(static_cast<char *>(v), len), "hello");
    EXPECT_EQ(zoPersistentHashResetVal(t, "kkkk", 4, "world", 5), 0);
    EXPECT_EQ(find(t, "kkkk"), "world");
    // The value starts 16 + 4 bytes into the record. Finding the new text there shows that the
    // reset reached the file and did so in place.
    EXPECT_EQ(readFile(path_).substr(HEADER + 20, 5), "world");
    capture_.clear();
    // One byte more than the stored value is enough to be refused.
    EXPECT_EQ(zoPersistentHashResetVal(t, "kkkk", 4, "longer", 6), ZO_PHASH_RESET_SIZE_INVALID);
    EXPECT_TRUE(capture_.contains("new val's size not equal to old val's size!\n"));
    EXPECT_EQ(zoPersistentHashResetVal(t, "none", 4, "12345", 5), ZO_PHASH_ELEMENT_NOT_FOUND);
    EXPECT_TRUE(capture_.contains("can not find element to resel val for!\n"));

    // Keys longer than the 8-bit length field are refused, never cut.
    std::string key256(256, 'q');
    std::string key255(255, 'q');
    EXPECT_EQ(zoPersistentHashInsert(t, key256.data(), 256, "v", 1), ZO_PHASH_KEY_TOO_LONG);
    ASSERT_EQ(zoPersistentHashInsert(t, key255.data(), 255, "v", 1), 0);
    // An empty key with an empty value is a valid element, made of nothing but its 16-byte record
    // header.
    ASSERT_EQ(zoPersistentHashInsert(t, "", 0, "", 0), 0);
    EXPECT_EQ(find(t, key255), "v");
    EXPECT_EQ(find(t, ""), "");
    // 256 & 0xFF is 0, so a cut length would match the empty key stored just above. The lookup has
    // to report the key as missing instead.
    find(t, key256, ZO_PHASH_ELEMENT_NOT_FOUND);
    zoPersistentHashDestruct(t);

    // Read-only: lookups only.
    t = openReadOnly();
    EXPECT_EQ(find(t, "kkkk"), "world");
    EXPECT_EQ(zoPersistentHashInsert(t, "new", 3, "x", 1), ZO_PHASH_TABLE_READ_ONLY);
    EXPECT_EQ(zoPersistentHashResetVal(t, "kkkk", 4, "xxxxx", 5), ZO_PHASH_TABLE_READ_ONLY);
    // "kkkk", the 255-byte key and the empty key; the refused inserts did not count.
    EXPECT_EQ(zoPersistentHashNumElements(t), 3u);
    zoPersistentHashDestruct(t);
}

TEST_F(ZoPersistentHashTest, ChainsAgainstIndependentReader)
{
    // Two keys of one bucket: the older is found through the newer's next.
    std::vector<std::string> same = keysOfOneBucket(2);
    zoPersistentHash *t = open();
    ASSERT_EQ(zoPersistentHashInsert(t, same[0].data(), same[0].size(), "old", 3), 0);
    ASSERT_EQ(zoPersistentHashInsert(t, same[1].data(), same[1].size(), "new", 3), 0);
    EXPECT_EQ(find(t, same[0]), "old");
    EXPECT_EQ(find(t, same[1]), "new");
    {
        std::string f = readFile(path_);
        uint32_t head = le(f, 20 + bucketOf(same[0]) * 8);
        Reader r(f);
        // The bucket head is the later insert, and that record's first word, its next, leads to
        // the earlier one.
        EXPECT_EQ(head, r.offsets[same[1]]);
        EXPECT_EQ(le(f, head), r.offsets[same[0]]);
    }

    // Many keys of every length, values of many sizes.
    std::mt19937 rng(7);
    std::map<std::string, std::string> model{{same[0], "old"}, {same[1], "new"}};
    for (int i = 0; i < 3000; i++) {
        // Lengths run from 0 to 255, the full range a record can hold. Length 0 has a single
        // possible key, so repeats are expected among 3,000 draws and test the duplicate path too.
        std::string key(rng() % 256, '\0');
        for (char &c : key) {
            c = static_cast<char>(rng());
        }
        std::string val(rng() % 300, '\0');
        for (char &c : val) {
            c = static_cast<char>(rng());
        }
        int r = zoPersistentHashInsert(t, key.data(), key.size(), val.data(), val.size());
        // The model is left alone for a repeated key, so the comparison at the end also shows that
        // the first value was kept.
        if (model.count(key) != 0) {
            EXPECT_EQ(r, ZO_PHASH_ELEMENT_ALREADY_EXISTS);
        } else {
            ASSERT_EQ(r, 0);
            model[key] = val;
        }
    }
    zoPersistentHashDestruct(t);

    Reader r(readFile(path_));
    EXPECT_EQ(r.count, model.size());
    EXPECT_EQ(r.entries, model);
    // Looks everything up once more from a new table, which knows nothing but what the file holds.
    t = openReadOnly();
    for (const auto &[k, v] : model) {
        ASSERT_EQ(find(t, k), v);
    }
    zoPersistentHashDestruct(t);
}

// A damaged file never makes a lookup loop or read outside the file: the
// walk stops with ZO_PHASH_MMAP_GET_OBJ_FAILED.
TEST_F(ZoPersistentHashTest, DamagedChainsAreRefused)
{
    zoPersistentHash *t = open();
    // The chain runs from keys[2] through keys[1] to keys[0]. Each lookup below asks for keys[0],
    // the oldest, and so must pass the damaged spot first.
    std::vector<std::string> keys = keysOfOneBucket(3);
    for (const auto &k : keys) {
        ASSERT_EQ(zoPersistentHashInsert(t, k.data(), k.size(), "value", 5), 0);
    }
    zoPersistentHashDestruct(t);
    const std::string good = readFile(path_);
    // Supplies the record offsets. Each record takes 16 + 2 + 2 + 5 + 3 = 28 bytes, so they are
    // 32,788, 32,816 and 32,844.
    Reader r(good);
    const uint32_t bucketAt = 20 + bucketOf("k0") * 8;
    const uint32_t newest = r.offsets[keys[2]];
    const uint32_t middle = r.offsets[keys[1]];

    struct Damage {
        const char *what;
        std::function<void(std::string &)> apply;
    };
    // Each entry trips a particular check. A link to itself or forward breaks the falling order,
    // and an offset of 100 lies inside the header. Count 0 allows one step, so the second record
    // is refused. A length of 0xFFFFFFF0 would carry the record's end past 32 bits. The cut at
    // 32,826 leaves the head, 32,844, past the end of the file.
    const Damage damages[] = {
        {"record points to itself", [&](std::string &f) { putLe(f, newest, newest); }},
        {"record points forward", [&](std::string &f) { putLe(f, middle, newest); }},
        {"head beyond the file", [&](std::string &f) { putLe(f, bucketAt, 0x7FFFFFF0); }},
        {"head inside the header", [&](std::string &f) { putLe(f, bucketAt, 100); }},
        {"value longer than the file", [&](std::string &f) { putLe(f, middle + 8, 0xFFFFFFF0); }},
        {"key padding out of range", [&](std::string &f) { f[middle + 13] = 9; }},
        {"count too small for the chain", [&](std::string &f) { putLe(f, 12, 0); }},
        {"records cut off", [&](std::string &f) { f.resize(middle + 10); }},
    };
    for (const Damage &d : damages) {
        std::string f = good;
        d.apply(f);
        writeFile(path_, f);
        // Read-only goes first because the writable round may insert a record, and the file is
        // rewritten just once for each kind of damage.
        for (bool readOnly : {true, false}) {
            zoPersistentHash *h = readOnly ? openReadOnly() : open();
            // Opening still succeeds, since it checks size, kind, version and format but no
            // chains.
            ASSERT_NE(h, nullptr) << d.what;
            void *v = nullptr;
            uint32_t len = 0;
            EXPECT_EQ(zoPersistentHashFind(h, keys[0].data(), keys[0].size(), &v, &len),
                      ZO_PHASH_MMAP_GET_OBJ_FAILED)
                << d.what;
            if (!readOnly) {
                // Damage stays confined to its bucket: the insert may fail this way exactly when
                // the new key shares the bucket. "k-new" hashes to bucket 2259 and "k0" to 0, so
                // here it must not.
                EXPECT_EQ(zoPersistentHashInsert(h, "k-new", 5, "x", 1) ==
                              ZO_PHASH_MMAP_GET_OBJ_FAILED,
                          bucketOf("k-new") == bucketOf("k0"));
            }
            zoPersistentHashDestruct(h);
        }
    }
}

// A value write that fails half way is cut back off the file and the header
// does not change; the next insert takes the same place.
TEST_F(ZoPersistentHashTest, FailedWriteIsRolledBack)
{
    zoPersistentHash *t = open();
    ASSERT_EQ(zoPersistentHashInsert(t, "first", 5, "1", 1), 0);
    const std::string before = readFile(path_);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {
    };
    struct sigaction old {
    };
    ignore.sa_handler = SIG_IGN;
    // Going over the file size limit raises SIGXFSZ, which would end the process by default.
    // Ignored, it leaves the write to fail with an error that the table can handle.
    sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit small = saved;
    // The file is 32,816 bytes long, so the limit is 32,850: the record header, the 8-byte key and
    // 10 of the 100 value bytes fit.
    small.rlim_cur = before.size() + 16 + 8 + 10; // header and key fit, not the value
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string value(100, 'v');
    capture_.clear();
    int r = zoPersistentHashInsert(t, "secondk\0", 8, value.data(), value.size());
    // Limit and signal handling are restored before any check, so that no later write in the
    // process is affected.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(r, ZO_PHASH_FILE_WRITE_FAILED);
    EXPECT_TRUE(capture_.contains("zoWrite(" + path_ + ", val, 100) failed\n"));
    EXPECT_TRUE(capture_.contains("new element removed from file ok!\n"));
    // The whole file is compared, so this covers the removed record as well as the bucket and the
    // counts.
    EXPECT_EQ(readFile(path_), before);
    find(t, std::string("secondk\0", 8), ZO_PHASH_ELEMENT_NOT_FOUND);

    ASSERT_EQ(zoPersistentHashInsert(t, "secondk\0", 8, value.data(), value.size()), 0);
    Reader reader(readFile(path_));
    // The retried record starts where the failed one began, so the failure left no gap in the
    // file.
    EXPECT_EQ(reader.offsets[std::string("secondk\0", 8)], before.size());
    EXPECT_EQ(reader.count, 2u);
    zoPersistentHashDestruct(t);
}
