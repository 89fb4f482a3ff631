/*
 * Tests how a fixed number of connection slots is shared out between addresses, and which
 * connection must go when a newcomer finds no room. Ledger gives connections short names, keeps
 * the ticket each one got, and notes evictions through the action passed to take(). A table of
 * short scripts brings the slots into a state, admits one newcomer, and compares who was evicted.
 * The other tests use tickets that are no longer valid and fill a single address's share.
 */
#include "agent/server/LanConnectionSlots.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestrova {
namespace lan_connection_slots_test {

// Slots for connections named "<address letter><n>", recording which ones were evicted.
struct Ledger {
  LanConnectionSlots slots;
  // Tickets stay here after an eviction or a give-back, so a test can go on to use one that no
  // longer holds a slot.
  std::map<std::string, LanConnectionSlots::Ticket> tickets;
  std::vector<std::string> evicted;

  explicit Ledger(int limit, int perAddressLimit) : slots(limit, perAddressLimit) {}

  bool take(const std::string& name) {
    // The first letter is the address. The name is captured by value because the action is kept
    // with the slot and runs only when a later take() evicts it.
    const auto ticket = slots.take(name.substr(0, 1), [this, name] { evicted.push_back(name); });
    // A refused connection leaves no ticket, so a later step that names it fails at tickets.at().
    if (ticket) tickets[name] = *ticket;
    return ticket.has_value();
  }
  // "a1" takes a slot, "+a1" marks it busy with an authenticated request, "*a1" busy with a request
  // open to anyone, "-a1" idle again, "^a1" gives it back.
  void step(const std::string& token) {
    // Cuts off the sign. A plain "a1" has none, which is why the default case passes on the whole
    // token instead.
    const std::string name = token.substr(1);
    switch (token.front()) {
      case '+': ASSERT_TRUE(slots.markBusy(tickets.at(name), true)); break;
      case '*': ASSERT_TRUE(slots.markBusy(tickets.at(name), false)); break;
      case '-': slots.markIdle(tickets.at(name)); break;
      case '^': slots.giveBack(tickets.at(name)); break;
      default: ASSERT_TRUE(take(token)) << token;
    }
  }
};

// Two orders apply. At its own share an address loses the idle connection longest without
// progress, and an authenticated answer earns no exemption: a1, answered before a2 and a3 came,
// still goes. When the slots as a whole run out, such an answer does count: p1, answered once,
// outlasts the newer but silent b1, and goes only when the other three slots have carried
// authenticated requests too. Of p1 and p2, both answered, p2 goes because it fell idle first.
TEST(ConnectionSlots, KeepEachAddressToItsShareAndEvictIdleConnectionsByWhatTheyHaveEarned) {
  struct Case {
    const char* why;
    std::vector<std::string> before;
    const char* newcomer;
    const char* outcome;  // the connection evicted for it, "" for none, "refused"
  };
  // 4 slots, at most 3 to one address. "p" plays a phone, the other letters other peers.
  const Case cases[] = {
      {"free slots are taken as they are", {"a1", "b1"}, "a2", ""},
      {"at its share, an address gives up its own connection longest without progress", {"a1", "a2", "a3"}, "a4",
       "a1"},
      {"busy connections are passed over", {"+a1", "a2", "a3"}, "a4", "a2"},
      {"at its share with every connection busy, the address is refused", {"+a1", "+a2", "+a3"}, "a4", "refused"},
      {"at its share, the longest without progress goes, authenticated or not", {"a1", "+a1", "-a1", "a2", "a3"},
       "a4", "a1"},
      {"a phone at its share keeps its newest connection, whose request is on its way",
       {"p1", "+p1", "-p1", "p2", "+p2", "-p2", "p3"}, "p4", "p1"},
      {"an answer to a request open to anyone is progress, not credit", {"a1", "a2", "*a1", "-a1", "a3"}, "a4", "a2"},
      {"all slots taken: the one longest without progress goes, whatever its address holds",
       {"b1", "a1", "a2", "a3"}, "c1", "b1"},
      {"a phone with two connections at once is not the one to go", {"b1", "c1", "p1", "p2"}, "d1", "b1"},
      {"a kept-alive connection that was answered outlasts every newer silent one",
       {"p1", "+p1", "-p1", "b1", "c1", "d1"}, "e1", "b1"},
      {"it goes only once every slot has carried an authenticated request",
       {"p1", "+p1", "-p1", "b1", "+b1", "-b1", "+c1", "+d1"}, "e1", "p1"},
      {"between authenticated ones, the one answered longest ago goes",
       {"p1", "p2", "+p1", "+p2", "-p2", "-p1", "+c1", "+d1"}, "e1", "p2"},
      {"the holder of the most is all busy: an idle one of another address goes", {"+a1", "+a2", "+a3", "b1"}, "c1",
       "b1"},
      {"every slot busy: the newcomer is refused", {"+a1", "+a2", "+b1", "+c1"}, "d1", "refused"},
      {"a slot given back is free again", {"a1", "a2", "a3", "b1", "^a2"}, "c1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Ledger ledger(4, 3);
    for (const auto& token : c.before) {
      // "+a1" in `before` takes the slot first.
      if ((token.front() == '+' || token.front() == '*') && !ledger.tickets.contains(token.substr(1))) {
        ledger.step(token.substr(1));
      }
      ledger.step(token);
    }
    // Taken before the newcomer, since an eviction swaps one connection for another and leaves the
    // count alone. Only a newcomer that got a free slot raises it by one; a refusal changes
    // nothing.
    const int before = ledger.slots.inUse();
    const bool taken = ledger.take(c.newcomer);
    // A refusal is asked about first: it evicts nobody and would otherwise look like a free slot
    // taken.
    const std::string outcome = !taken ? "refused" : ledger.evicted.empty() ? "" : ledger.evicted.front();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_LE(ledger.evicted.size(), 1u);
    EXPECT_EQ(ledger.slots.inUse(), before + (taken && ledger.evicted.empty() ? 1 : 0));
    EXPECT_LE(ledger.slots.inUse(std::string(c.newcomer).substr(0, 1)), 3);
  }
}

TEST(ConnectionSlots, AnEvictedConnectionsOwnGiveBackChangesNothing) {
  Ledger ledger(2, 2);
  ledger.step("a1");
  ledger.step("a2");
  ASSERT_TRUE(ledger.take("a3"));  // evicts a1, whose slot a3 now holds
  ASSERT_EQ(ledger.evicted, std::vector<std::string>{"a1"});
  EXPECT_FALSE(ledger.slots.markBusy(ledger.tickets.at("a1"))) << "what it read of a request must not run";
  // The thread serving a1 still gives its slot back when it ends. By then the slot belongs to a3,
  // so the old ticket must free nothing and both counts stay at 2.
  ledger.step("^a1");
  EXPECT_EQ(ledger.slots.inUse(), 2);
  EXPECT_EQ(ledger.slots.inUse("a"), 2);
  // Giving a slot back twice gives it back once.
  ledger.step("^a2");
  ledger.step("^a2");
  EXPECT_EQ(ledger.slots.inUse(), 1);
  ledger.step("^a3");
  EXPECT_EQ(ledger.slots.inUse(), 0);
  EXPECT_EQ(ledger.slots.inUse("a"), 0);
  // Still only a1: giving a slot back does not run the eviction action.
  EXPECT_EQ(ledger.evicted.size(), 1u);
}

TEST(ConnectionSlots, PeersWhoseAddressCannotBeToldShareOneShare) {
  LanConnectionSlots slots(64, 32);
  // Fills the share of one address, 32, while the other half of the 64 slots stays free. No
  // eviction action is given, so the next take() has to evict a connection that has none to run.
  for (int index = 0; index < 32; ++index) ASSERT_TRUE(slots.take("", {}));
  int evictions = 0;
  ASSERT_TRUE(slots.take("", [&] { ++evictions; }));  // evicts the first, which has no action
  EXPECT_EQ(slots.inUse(""), 32);
  EXPECT_EQ(slots.idle(), 32);
  // The counter belongs to the newcomer, which kept its slot, so its action must not have run.
  EXPECT_EQ(evictions, 0);
  // Another address still finds room, as a full share uses up only 32 of the 64 slots.
  EXPECT_TRUE(slots.take("192.168.1.50", {}));
}

}  // namespace lan_connection_slots_test
}  // namespace kestrova
