/*
 * Drives the claim table with hand-picked revisions and millisecond times instead of a real clock,
 * so each expiry boundary can be checked on both sides. The tables belong to domain "a" and expire
 * keys after 3000 ms; other domains' claims are put in directly, as the watcher would. Only the
 * last test really waits, for 20 ms at most.
 */
#include "mdpd/mdpd_claims.h"

#include <gtest/gtest.h>

namespace {

TEST(MdpdClaims, ValuesRoundTripAndMalformedOnesAreRefused) {
  MdpdClaim c;
  ASSERT_TRUE(MdpdParseClaimValue(MdpdClaimValue("east-1", 1001, "127.0.0.2", 1), &c));
  EXPECT_EQ("east-1", c.m_strDomain);
  EXPECT_EQ(1001u, c.m_usProcID);
  EXPECT_EQ("127.0.0.2", c.m_strPeer);
  EXPECT_EQ(1u, c.m_ulEndpoint);
  EXPECT_EQ("h.10001", MdpdHandleKey(10001));
  // 65536 is one above the largest process id, and "-1" fails because a sign is not a digit.
  for (const char* bad : {"", "a", "a 1 p", "a 65536 p 0", "a 1 p x", "a -1 p 0", "a 1 p 0 extra"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(MdpdParseClaimValue(bad, &c));
  }
}

TEST(MdpdClaims, OtherDomainsClaimsCountUntilTheyExpire) {
  MdpdClaimTable t("a", 3000);
  t.Put("h.500", MdpdClaimValue("b", 7, "127.0.0.1", 0), 10, 1000);
  t.Put("h.501", MdpdClaimValue("a", 7, "127.0.0.1", 0), 11, 1000);  // this domain's own
  t.Put("h.0", MdpdClaimValue("b", 7, "127.0.0.1", 0), 12, 1000);    // no such handle
  t.Put("x.1", "junk", 13, 1000);
  std::string domain;
  // Age 3999 - 1000 = 2999 is still below the expiry of 3000; at 4000 the age equals it and the
  // claim is gone.
  EXPECT_TRUE(t.HeldElsewhere(500, 3999));
  EXPECT_FALSE(t.HeldElsewhere(501, 3999));
  EXPECT_FALSE(t.HeldElsewhere(500, 4000)) << "three seconds unrefreshed: expired";
  EXPECT_TRUE(t.FindElsewhere(7, 500, 2000, &domain));
  EXPECT_EQ("b", domain);
  EXPECT_FALSE(t.FindElsewhere(8, 500, 2000, &domain)) << "another process id";
  EXPECT_EQ(1u, t.InstancesElsewhere(7, 2000).size());
  // A refresh keeps it alive; a delete ends it at once.
  t.Put("h.500", MdpdClaimValue("b", 7, "127.0.0.1", 0), 20, 3500);
  // Counted from the refresh the age is 6000 - 3500 = 2500; from the first write it would have
  // been 5000.
  EXPECT_TRUE(t.HeldElsewhere(500, 6000));
  t.Remove("h.500", 21);
  EXPECT_FALSE(t.HeldElsewhere(500, 6000));
}

TEST(MdpdClaims, TheBucketOrderDecidesWhichInstanceCameFirst) {
  MdpdClaimTable t("a", 3000);
  t.Put("h.600", MdpdClaimValue("b", 9, "127.0.0.1", 0), 40, 1000);
  // A refresh by the same holder keeps the first revision.
  t.Put("h.600", MdpdClaimValue("b", 9, "127.0.0.1", 0), 90, 1500);
  EXPECT_TRUE(t.InstanceElsewhere(9, 50, 2000)) << "claimed before revision 50";
  EXPECT_FALSE(t.InstanceElsewhere(9, 40, 2000)) << "not before its own revision";
  EXPECT_TRUE(t.InstanceElsewhere(9, 0, 2000));
  // Another holder of the handle starts a new first revision.
  t.Put("h.600", MdpdClaimValue("c", 9, "127.0.0.1", 0), 95, 1600);
  // The first revision is now 95. Had 40 survived the change of holder, this would be true.
  EXPECT_FALSE(t.InstanceElsewhere(9, 60, 2000));
}

TEST(MdpdClaims, DomainRecordsCarryEndpointsAndTheirCounts) {
  MdpdClaimTable t("a", 3000);
  t.Put("d.a", "127.0.0.1:1", 1, 1000);
  t.Put("d.b", "127.0.0.1:2,127.0.0.1:3", 2, 1000);
  t.Put("d.c", "127.0.0.1:4", 3, 100);  // expired at 3100
  t.Put("h.700", MdpdClaimValue("b", 1, "127.0.0.1", 1), 4, 1000);
  t.Put("h.701", MdpdClaimValue("b", 2, "127.0.0.1", 1), 5, 1000);
  t.Put("h.702", MdpdClaimValue("b", 3, "127.0.0.1", 7), 6, 1000);  // unknown endpoint
  // At 3500 the record of b is 2500 old and live, that of c is 3400 old and expired, and a is the
  // table's own domain.
  auto d = t.DomainsElsewhere(3500);
  ASSERT_EQ(1u, d.size());
  ASSERT_EQ(1u, d.count("b"));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:2", "127.0.0.1:3"}), d["b"].m_vecEndpoints);
  // Both counted claims came through index 1; index 7 lies beyond the two endpoints.
  EXPECT_EQ((std::vector<unsigned int>{0, 2}), d["b"].m_vecCounts);
}

TEST(MdpdClaims, ClaimsAgeOnlyWhileTheWatcherIsHeardFrom) {
  MdpdClaimTable t("a", 3000);
  t.Put("h.800", MdpdClaimValue("b", 4, "127.0.0.1", 0), 1, 1000);
  t.WatcherAlive(1500);
  // Silent watcher: time stands at 1500 + one period (1000).
  EXPECT_TRUE(t.HeldElsewhere(800, 60000));
  // The limit moves to 3900 + 1000 = 4900, so both times below are taken as they are and normal
  // expiry applies again.
  t.WatcherAlive(3900);
  EXPECT_TRUE(t.HeldElsewhere(800, 3999));
  EXPECT_FALSE(t.HeldElsewhere(800, 4000)) << "heard from, and unrefreshed for three seconds";
}

TEST(MdpdClaims, WaitRevisionIsBounded) {
  MdpdClaimTable t("a", 3000);
  t.SeenRevision(5);
  EXPECT_TRUE(t.WaitRevision(5, 0));
  EXPECT_FALSE(t.WaitRevision(6, 20));
}

}  // namespace
