/*
 * Checks the rawdata buffers at their edges: varint sizes, length-prefixed framing, offsets near
 * the 32-bit limit, the move from inline to heap storage, and reading through a standard stream.
 * The usual path is to write into a sink, take a view of it with getWriteBuffer() and decode that
 * view again with an InputBuffer. Refused operations go through overflowMessage(), which hands
 * back the exception text for an exact comparison, so the wording of those messages is part of
 * what is tested. Several tests then look at the offset or size again, to show what a refused call
 * left behind.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tarnwick/rawdata/ReadBuffer.h"
#include "tarnwick/rawdata/WriteBuffer.h"

using namespace tarnwick::rawdata;

namespace {

// The bytes are copied into a vector because the view points into the local sink, which is gone
// once the function returns.
std::vector<uint8_t> varint(uint32_t v) {
  AutoResizeStackBuffer<16> out;
  out.writeVarint(v);
  WriteBuffer w = out.getWriteBuffer();
  return {w.getData(), w.getData() + w.getSize()};
}

// Runs fn and returns the message of the BufferOverflowException it raised.
template <class Fn>
std::string overflowMessage(Fn fn) {
  // Only the overflow exception is caught. Another type escapes and fails the test by itself.
  try {
    fn();
  } catch (const BufferOverflowException& e) {
    EXPECT_EQ(e.getType(), "BufferOverflowException");
    return e.what(false);
  }
  // ADD_FAILURE does not leave the function, so an empty string is returned and the caller's
  // comparison fails as well.
  ADD_FAILURE() << "no BufferOverflowException";
  return {};
}

}  // namespace

TEST(Varint, EncodedSizesAtEveryBoundary) {
  // A varint byte carries 7 bits of the value, so the sizes change at 2^7, 2^14, 2^21 and 2^28.
  // The table holds the last value of one size and the first of the next, such as 127 and 128.
  struct Case {
    uint32_t value;
    size_t bytes;
  } cases[] = {{0, 1},       {127, 1},       {128, 2},       {16383, 2},      {16384, 3},
               {2097151, 3}, {2097152, 4},   {268435455, 4}, {268435456, 5},  {4294967295u, 5}};
  for (const auto& c : cases) {
    auto bytes = varint(c.value);
    EXPECT_EQ(bytes.size(), c.bytes) << c.value;
    InputBuffer in(ReadBuffer(bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(in.readVarint(), c.value);
    EXPECT_EQ(in.getOffset(), c.bytes);
  }
  // 300 is 2 * 128 + 44. The low group goes first with the continuation bit set, 44 + 128 = 0xAC,
  // then 2.
  EXPECT_EQ(varint(300), (std::vector<uint8_t>{0xAC, 0x02}));
  // Four bytes take 28 bits, which leaves 4 set bits for the fifth: 0x0F.
  EXPECT_EQ(varint(4294967295u), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(Varint, DecodingAndTruncation) {
  // The trailing 0x7F belongs to the next item. An offset of 2 shows that the reader stopped at
  // the first byte without a high bit.
  const uint8_t v300[] = {0xAC, 0x02, 0x7F};
  InputBuffer in(ReadBuffer(v300, sizeof v300));
  EXPECT_EQ(in.readVarint(), 300u);
  EXPECT_EQ(in.getOffset(), 2u);

  // The high bit of 0x80 promises another byte, so the reader asks for one byte at offset 1 of a
  // one-byte buffer.
  const uint8_t cut[] = {0x80};
  InputBuffer c(ReadBuffer(cut, 1));
  EXPECT_EQ(overflowMessage([&] { c.readVarint(); }), "rawdata ReadBuffer offset [1,1] out of bound 1");
  EXPECT_EQ(c.getOffset(), 1u);  // the byte before the failure stays consumed

  // The fifth byte is taken whole: its own high bit is not looked at and bits
  // beyond 32 are dropped, so exactly five bytes are read.
  const uint8_t five[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  InputBuffer f(ReadBuffer(five, sizeof five));
  EXPECT_EQ(f.readVarint(), 0xFFFFFFFFu);
  EXPECT_EQ(f.getOffset(), 5u);
}

// Our encoding is byte for byte protobuf's, and each side reads the other's.
TEST(Varint, AgreesWithProtobufCodedStreams) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<uint32_t> values = {0, 1, 127, 128, 300, 16383, 16384, 2097151, 2097152,
                                  268435455, 268435456, 4294967295u};
  // Shifting by 0 to 31 bits spreads the values over all five encoded sizes. Unshifted, about 15
  // of 16 would be 2^28 or more and take five bytes.
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 32));

  std::string theirs;
  {
    // The inner block matters: the coded stream gives back its unused space when it is destroyed,
    // and only then does the string have its final length.
    google::protobuf::io::StringOutputStream sos(&theirs);
    google::protobuf::io::CodedOutputStream cos(&sos);
    for (uint32_t v : values) cos.WriteVarint32(v);
  }
  // The 2012 values take at least one byte each, so this sink also has to outgrow its 512 inline
  // bytes on the way.
  AutoResizeStackBuffer<512> ours;
  for (uint32_t v : values) ours.writeVarint(v);
  WriteBuffer w = ours.getWriteBuffer();
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(w.getData()), w.getSize()), theirs);

  // The readers are crossed: ours decodes protobuf's bytes and protobuf's decodes ours.
  InputBuffer in(ReadBuffer(theirs.data(), uint32_t(theirs.size())));
  google::protobuf::io::CodedInputStream cis(w.getData(), int(w.getSize()));
  for (uint32_t v : values) {
    EXPECT_EQ(in.readVarint(), v);
    uint32_t p = 0;
    ASSERT_TRUE(cis.ReadVarint32(&p));
    EXPECT_EQ(p, v);
  }
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(Framing, RoundTripAndEndOfData) {
  AutoResizeStackBuffer<128> out;
  out.writeLengthPrefixed(ReadBuffer("ab", 2));
  // An empty item still writes its length byte, the final 0x00 below, so it can be told apart from
  // no item.
  out.writeLengthPrefixed(ReadBuffer());
  WriteBuffer w = out.getWriteBuffer();
  ASSERT_EQ(std::vector<uint8_t>(w.getData(), w.getData() + w.getSize()),
            (std::vector<uint8_t>{0x02, 0x61, 0x62, 0x00}));

  InputBuffer in(w.toReadBuffer());
  // The old content shows that a read replaces the string and does not append to it. The empty
  // second item must likewise clear "ab".
  std::string s = "stale";
  in.readLengthPrefixedString(s);
  EXPECT_EQ(s, "ab");
  in.readLengthPrefixedString(s);
  EXPECT_EQ(s, "");
  // A length read at the very end is how a reader learns the data is over.
  EXPECT_EQ(overflowMessage([&] { in.readLengthPrefixedString(s); }),
            "rawdata ReadBuffer offset [4,1] out of bound 4");

  // The prefix announces 3 bytes but 2 follow. The refused range covers prefix and body together,
  // 1 + 3 = 4 bytes from offset 0.
  const uint8_t shortBody[] = {0x03, 'x', 'y'};
  InputBuffer sb(ReadBuffer(shortBody, 3));
  EXPECT_EQ(overflowMessage([&] { sb.readLengthPrefixedString(s); }),
            "rawdata ReadBuffer offset [0,4] out of bound 3");

  // A zero length as the last byte is a complete empty item, unlike the read past the end above.
  const uint8_t zero[] = {0x00};
  InputBuffer z(ReadBuffer(zero, 1));
  z.readLengthPrefixedString(s);
  EXPECT_EQ(s, "");
}

TEST(Checks, BoundsAndMessages) {
  uint8_t bytes[8] = {};
  ReadBuffer r(bytes, 8);
  WriteBuffer w(bytes, 8);
  // An offset equal to the size is valid, being the position just past the last byte. A range may
  // end there too: 8 + 0 and 3 + 5 both reach 8.
  EXPECT_NO_THROW(r.checkOffset(8));
  EXPECT_NO_THROW(r.checkOffsetSpace(8, 0));
  EXPECT_NO_THROW(r.checkOffsetSpace(3, 5));
  EXPECT_NO_THROW(w.checkOffset(8));
  struct Case {
    std::function<void()> fn;
    const char* message;
  } cases[] = {
      {[&] { r.checkOffset(9); }, "rawdata ReadBuffer offset 9 out of bound 8"},
      {[&] { w.checkOffset(9); }, "rawdata WriteBuffer offset 9 out of bound 8"},
      {[&] { r.checkOffsetSpace(3, 6); }, "rawdata ReadBuffer offset [3,6] out of bound 8"},
      {[&] { w.checkOffsetSpace(3, 6); }, "rawdata WriteBuffer offset [3,6] out of bound 8"},
      // 2^32 - 1 + 2 wraps to 1 in 32 bits; the check must still refuse it.
      {[&] { r.checkOffsetSpace(4294967295u, 2); },
       "rawdata ReadBuffer offset [4294967295,2] out of bound 8"},
      {[&] { w.checkOffsetSpace(4294967295u, 2); },
       "rawdata WriteBuffer offset [4294967295,2] out of bound 8"},
      {[&] { r.checkOffsetSpace(2, 4294967295u); },
       "rawdata ReadBuffer offset [2,4294967295] out of bound 8"},
  };
  for (auto& c : cases) EXPECT_EQ(overflowMessage(c.fn), c.message);

  // A reader asked for a length that would wrap its offset refuses it too.
  InputBuffer in(r);
  // Starting from 3, the huge length would wrap the end to 2 in 32 bits, which a plain comparison
  // with 8 would let through.
  in.read(3);
  EXPECT_EQ(overflowMessage([&] { in.read(4294967295u); }),
            "rawdata ReadBuffer offset [3,4294967295] out of bound 8");
  EXPECT_EQ(in.getOffset(), 3u);
  EXPECT_TRUE(in.read(0).empty());
  // The refused read left the offset at 3, so exactly 5 bytes remain. The result is a view into
  // the same memory, not a copy, as its pointer shows.
  ReadBuffer rest = in.read(5);
  EXPECT_EQ(rest.getData(), bytes + 3);
  EXPECT_EQ(rest.getSize(), 5u);
}

TEST(Sinks, StackBufferMovesToHeapAt129Bytes) {
  AutoResizeStackBuffer<128> buf;
  std::vector<uint8_t> data(129);
  // The step of 7 gives each of the 129 positions a different byte, so a lost or misplaced one
  // shows up in the comparison after the move to the heap.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  buf.write(data.data(), 100);
  EXPECT_FALSE(buf.isOnHeap());
  // Data lying within the object's own address range proves that the storage is inline,
  // independently of what isOnHeap() reports.
  const uint8_t* inlineData = buf.getWriteBuffer().getData();
  EXPECT_TRUE(inlineData >= reinterpret_cast<const uint8_t*>(&buf) &&
              inlineData < reinterpret_cast<const uint8_t*>(&buf + 1));
  buf.write(data.data() + 100, 28);
  EXPECT_FALSE(buf.isOnHeap());  // exactly 128 still fits inline
  buf.write(data.data() + 128, 1);
  EXPECT_TRUE(buf.isOnHeap());
  WriteBuffer w = buf.getWriteBuffer();
  ASSERT_EQ(w.getSize(), 129u);
  EXPECT_EQ(std::vector<uint8_t>(w.getData(), w.getData() + 129), data);

  // Once on the heap it stays there, also when shrunk below the inline size;
  // growing again fills with zeros.
  buf.resize(10);
  EXPECT_TRUE(buf.isOnHeap());
  buf.resize(12);
  // The view is fetched again because the earlier one still carries the size of 129.
  w = buf.getWriteBuffer();
  EXPECT_EQ(w.getSize(), 12u);
  EXPECT_EQ(w.getData()[9], data[9]);
  // Position 10 held 10 * 7 + 1 = 71 before the shrink, so a zero here shows that regrowing clears
  // old content.
  EXPECT_EQ(w.getData()[10], 0);
  buf.resize(0);
  EXPECT_EQ(buf.getWriteBuffer().getData(), nullptr);

  static_assert(!std::is_copy_constructible_v<AutoResizeStackBuffer<128>>);
  static_assert(!std::is_move_constructible_v<AutoResizeStackBuffer<512>>);
  static_assert(!std::is_copy_assignable_v<AutoResizeStackBuffer<128>>);
}

TEST(Sinks, StackBufferRefusesTotalBeyond32Bits) {
  AutoResizeStackBuffer<8> buf;
  uint8_t b[8] = {};
  buf.write(b, 4);
  // The size sum is checked in 64 bits before anything is allocated or copied.
  volatile uint32_t huge = 4294967295u;  // unknown to the optimiser's bounds analysis
  // In 32 bits 4 + 4294967295 wraps to 3, which would seem to fit. A refusal that came after the
  // copy began would already have read beyond the 8 bytes of b.
  EXPECT_EQ(overflowMessage([&] { buf.write(b, huge); }),
            "rawdata AutoResizeStackBuffer size [4,4294967295] out of bound 4294967295");
  EXPECT_EQ(buf.getSize(), 4u);
  EXPECT_FALSE(buf.isOnHeap());
}

TEST(Sinks, FixedSizeOutputBuffer) {
  uint8_t area[32];
  // This sink writes straight into the caller's array, so the test can inspect area directly. It
  // cannot grow beyond that array.
  FixedSizeOutputBuffer out(WriteBuffer(area, sizeof area));
  uint8_t v6[16];
  for (int i = 0; i < 16; ++i) v6[i] = uint8_t(0xF0 + i);
  out.write(v6, 16);
  EXPECT_EQ(out.getWriteBuffer().getSize(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(area, area + 16), std::vector<uint8_t>(v6, v6 + 16));
  out.write(v6, 16);
  EXPECT_EQ(out.getSize(), 32u);
  // A write grows the size first, so the refusal is that of resize(33).
  EXPECT_EQ(overflowMessage([&] { out.write(v6, 1); }),
            "rawdata WriteBuffer offset [0,33] out of bound 32");
  EXPECT_EQ(out.getSize(), 32u);
  EXPECT_EQ(overflowMessage([&] { out.resize(33); }),
            "rawdata WriteBuffer offset [0,33] out of bound 32");
  EXPECT_EQ(out.getSize(), 32u);
  volatile uint32_t huge = 4294967295u;
  // The sum 32 + 4294967295 has no 32-bit value to pass to resize(), and the message names the
  // current size and the requested length instead of a new total.
  EXPECT_EQ(overflowMessage([&] { out.write(v6, huge); }),
            "rawdata WriteBuffer offset [32,4294967295] out of bound 32");
  // Shrinking also moves the write position back, so the two bytes of 300 land at positions 4 and
  // 5, over the older content.
  out.resize(4);
  out.writeVarint(300);
  EXPECT_EQ(out.getSize(), 6u);
  EXPECT_EQ(area[4], 0xAC);

  // A null area of size zero is a valid target as long as nothing is written. The first real byte
  // is refused.
  FixedSizeOutputBuffer none(WriteBuffer(nullptr, 0));
  none.write(v6, 0);
  EXPECT_EQ(none.getWriteBuffer().getSize(), 0u);
  EXPECT_EQ(overflowMessage([&] { none.write(v6, 1); }),
            "rawdata WriteBuffer offset [0,1] out of bound 0");
}

TEST(Streams, InputStreamBufferReadsTheViewAndStopsAtItsEnd) {
  const char text[] = "alpha 12\nbeta";
  // The length of 13 leaves out the terminating null character, which would otherwise be read as
  // data.
  InputStreamBuffer sb(ReadBuffer(text, 13));
  std::istream is(&sb);
  std::string word;
  int n = 0;
  is >> word >> n;
  EXPECT_EQ(word, "alpha");
  EXPECT_EQ(n, 12);
  // Stream buffer iterators do not skip white space, so the newline that stopped the number is
  // still the first character of the rest.
  std::string rest((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "\nbeta");
  EXPECT_EQ(is.get(), std::char_traits<char>::eof());

  // The braces keep this an object. With parentheses it would be parsed as a function declaration.
  InputStreamBuffer empty{ReadBuffer()};
  std::istream e(&empty);
  EXPECT_EQ(e.get(), std::char_traits<char>::eof());
}
