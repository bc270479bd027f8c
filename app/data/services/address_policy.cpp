#include "data/services/address_policy.h"

#include <algorithm>

namespace ostrel {

namespace {

bool inV4(quint32 ip, quint32 net, int bits)
{
    const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
    return (ip & mask) == (net & mask);
}

bool isPublicV4(quint32 ip)
{
    struct Range {
        quint32 net;
        int bits;
    };
    static constexpr Range kBlocked[] = {
        {0x00000000, 8},  // "this" network, unspecified
        {0x0A000000, 8},  // 10/8 private
        {0x64400000, 10}, // 100.64/10 shared address space
        {0x7F000000, 8},  // loopback
        {0xA9FE0000, 16}, // 169.254/16 link-local
        {0xAC100000, 12}, // 172.16/12 private
        {0xC0000000, 24}, // 192.0.0/24 protocol assignments
        {0xC0A80000, 16}, // 192.168/16 private
        {0xC6120000, 15}, // 198.18/15 benchmarking
        {0xE0000000, 4},  // multicast
        {0xF0000000, 4},  // reserved, broadcast
    };
    for (const Range &r : kBlocked) {
        if (inV4(ip, r.net, r.bits))
            return false;
    }
    return true;
}

} // namespace

bool isPublicAddress(const QHostAddress &address)
{
    if (address.isNull())
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return isPublicV4(address.toIPv4Address());
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;

    const Q_IPV6ADDR a = address.toIPv6Address();
    bool firstTwelveZero = true;
    for (int i = 0; i < 10; ++i)
        firstTwelveZero = firstTwelveZero && a[i] == 0;
    const quint32 tailV4 = (quint32(a[12]) << 24) | (quint32(a[13]) << 16) | (quint32(a[14]) << 8) | a[15];
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, which includes :: and ::1).
    if (firstTwelveZero && ((a[10] == 0xff && a[11] == 0xff) || (a[10] == 0 && a[11] == 0)))
        return isPublicV4(tailV4);
    // 64:ff9b::/96 reaches an IPv4 address through NAT64.
    static constexpr quint8 kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(kNat64, kNat64 + 12, a.c))
        return isPublicV4(tailV4);
    // 2002::/16 (6to4) carries an IPv4 address in its next 32 bits.
    if (a[0] == 0x20 && a[1] == 0x02)
        return isPublicV4((quint32(a[2]) << 24) | (quint32(a[3]) << 16) | (quint32(a[4]) << 8) | a[5]);
    if (a[0] == 0xff)
        return false; // multicast
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return false; // fe80::/10 link-local
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0)
        return false; // fec0::/10 site-local
    if ((a[0] & 0xfe) == 0xfc)
        return false; // fc00::/7 unique local
    return true;
}

} // namespace ostrel
