/*
 * Checks isPublicAddress against a table of IPv4 and IPv6 addresses, including IPv6 forms that
 * carry an IPv4 address inside.
 */
#include "data/services/address_policy.h"

#include <gtest/gtest.h>

using namespace ostrel;

TEST(AddressPolicy, RefusesEveryNonPublicRange)
{
    const struct {
        const char *address;
        bool allowed;
    } cases[] = {
        {"8.8.8.8", true},
        {"93.184.216.34", true},
        {"172.32.0.1", true},
        {"100.128.0.1", true},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"0.0.0.0", false},
        {"10.0.0.1", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"100.64.0.1", false},
        {"192.0.0.8", false},
        {"198.18.0.1", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"2606:4700::1111", true},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fec0::1", false},
        {"fc00::1", false},
        {"fd12:3456::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.1.2.3", false},
        {"::ffff:8.8.8.8", true},
        {"::127.0.0.1", false},
        {"64:ff9b::a9fe:a9fe", false},
        {"64:ff9b::808:808", true},
        {"2002:c0a8:0101::1", false},
        {"2002:0808:0808::1", true},
    };
    for (const auto &c : cases) {
        const QHostAddress a(QString::fromLatin1(c.address));
        // A mistyped entry would parse to null and be refused, passing as a correct refusal.
        ASSERT_FALSE(a.isNull()) << c.address;
        EXPECT_EQ(isPublicAddress(a), c.allowed) << c.address;
    }
    EXPECT_FALSE(isPublicAddress(QHostAddress()));
}
