// Reading mDNS responses when looking for an operational node: a table of canned answers, the
// good one (with a compressed target host), one for another node, cut short, without the host's
// address, and with a compression pointer loop.
#include "matter/dnssd/Resolver.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using chip::Dnssd::ParseResponse;
using chip::Dnssd::ResolvedService;

constexpr uint16_t kSrv = 33, kTxt = 16, kAaaa = 28, kPtr = 12;

// Builds responses record by record; names are plain labels, or a pointer to an earlier offset.
class Message {
 public:
  Message() : bytes_{0, 0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0} {}
  size_t Name(const std::string& dotted) {
    const size_t at = bytes_.size();
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) {
        dot = dotted.size();
      }
      bytes_.push_back(static_cast<uint8_t>(dot - start));
      bytes_.insert(bytes_.end(), dotted.begin() + start, dotted.begin() + dot);
      start = dot + 1;
    }
    bytes_.push_back(0);
    return at;
  }
  size_t Pointer(size_t to) {
    const size_t at = bytes_.size();
    bytes_.push_back(static_cast<uint8_t>(0xC0 | (to >> 8)));
    bytes_.push_back(static_cast<uint8_t>(to));
    return at;
  }
  // A record's head after its name; its data follows, then End().
  void Head(uint16_t type) {
    Put16(type);
    Put16(0x8001);  // IN, cache flush
    Put16(0);
    Put16(120);
    length_at_ = bytes_.size();
    Put16(0);
  }
  void End(bool additional = false) {
    const size_t n = bytes_.size() - length_at_ - 2;
    bytes_[length_at_] = static_cast<uint8_t>(n >> 8);
    bytes_[length_at_ + 1] = static_cast<uint8_t>(n);
    const size_t count_at = additional ? 10 : 6;
    bytes_[count_at + 1]++;
  }
  void Put16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    bytes_.push_back(static_cast<uint8_t>(v));
  }
  void Bytes(const std::vector<uint8_t>& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t length_at_ = 0;
};

const char kInstance[] = "87E1B004E235A130-000000000000001B._matter._tcp.local";
const std::vector<uint8_t> kAddress = {
    0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x76, 0x78, 0xff, 0xfe, 0x12, 0x34, 0x56};

// SRV and TXT of `instance`, the target host given as a pointer to the AAAA record's name (which
// comes first, in the additional section, as a responder may order them).
// `target_at`: where the target's pointer is.
std::vector<uint8_t> Answer(const std::string& instance,
                            bool with_address,
                            size_t* target_at = nullptr) {
  Message m;
  const size_t host = m.Name("A1B2C3D4E5F6.local");
  m.Head(with_address ? kAaaa : kPtr);
  m.Bytes(with_address ? kAddress : std::vector<uint8_t>{0xC0, 12});
  m.End(true);
  const size_t name = m.Name(instance);
  m.Head(kSrv);
  m.Put16(0);
  m.Put16(0);
  m.Put16(5540);
  const size_t target = m.Pointer(host);
  if (target_at != nullptr) {
    *target_at = target;
  }
  m.End();
  m.Pointer(name);
  m.Head(kTxt);
  m.Bytes({7, 'S', 'I', 'I', '=', '5', '0', '0', 7, 'S', 'A', 'I', '=', '3', '0', '0'});
  m.End();
  return m.bytes();
}

TEST(MdnsResolver, CannedAnswers) {
  size_t target = 0;
  std::vector<uint8_t> good = Answer(kInstance, true, &target);
  std::vector<uint8_t> truncated(good.begin(), good.end() - 5);
  std::vector<uint8_t> loop = good;
  // The SRV target's pointer made to point at itself.
  loop[target] = static_cast<uint8_t>(0xC0 | (target >> 8));
  loop[target + 1] = static_cast<uint8_t>(target);
  std::vector<uint8_t> query = good;
  query[2] = 0;

  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    bool ok, srv, address;
  };
  const Case cases[] = {
      {"good answer", good, true, true, true},
      {"another node",
       Answer("87E1B004E235A130-000000000000001C._matter._tcp.local", true),
       true,
       false,
       false},
      {"truncated", truncated, false, false, false},
      {"no AAAA", Answer(kInstance, false), true, true, false},
      {"pointer loop", loop, false, false, false},
      {"a query", query, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedService service;
    const CHIP_ERROR err = ParseResponse(c.message.data(), c.message.size(), kInstance, service);
    EXPECT_EQ(err == CHIP_NO_ERROR, c.ok) << err.AsString();
    EXPECT_EQ(service.hasSrv, c.srv);
    EXPECT_EQ(service.hasAddress, c.address);
    EXPECT_EQ(service.Complete(), c.srv && c.address);
    if (c.srv) {
      EXPECT_EQ(service.port, 5540);
      EXPECT_STREQ(service.host, "a1b2c3d4e5f6.local");
      EXPECT_TRUE(service.hasTxt);
    }
    if (c.address) {
      EXPECT_EQ(memcmp(service.address.Addr, kAddress.data(), 16), 0);
    }
  }
  // Every cut of the good answer is read without going past its end (the sanitizers watch).
  for (size_t n = 0; n < good.size(); n++) {
    ResolvedService service;
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    EXPECT_NE(ParseResponse(cut.data(), cut.size(), kInstance, service), CHIP_NO_ERROR) << n;
    EXPECT_FALSE(service.hasSrv) << n;
  }
}

TEST(MdnsResolver, AddressInALaterMessage) {
  // The SRV came alone; the host's AAAA answers the next query.
  ResolvedService service;
  std::vector<uint8_t> first = Answer(kInstance, false);
  ASSERT_EQ(ParseResponse(first.data(), first.size(), kInstance, service), CHIP_NO_ERROR);
  ASSERT_TRUE(service.hasSrv);
  ASSERT_FALSE(service.Complete());
  Message m;
  m.Name("a1b2c3d4e5f6.LOCAL");
  m.Head(kAaaa);
  m.Bytes(kAddress);
  m.End();
  ASSERT_EQ(ParseResponse(m.bytes().data(), m.bytes().size(), kInstance, service), CHIP_NO_ERROR);
  EXPECT_TRUE(service.Complete());
  EXPECT_EQ(service.port, 5540);
  char name[64];
  chip::Dnssd::OperationalInstanceName(0x87E1B004E235A130ull, 0x1B, name);
  EXPECT_STREQ(name, kInstance);
}

}  // namespace
