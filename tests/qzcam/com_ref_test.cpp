// The scoped owning reference: one reference held, released exactly once.
#include "qzcam/com_ref.h"

#include <gtest/gtest.h>

#include <utility>

namespace qz::cam::test {
namespace {

struct Counted {
  int references = 1;
  unsigned long AddRef() { return static_cast<unsigned long>(++references); }
  unsigned long Release() { return static_cast<unsigned long>(--references); }
};

ComRef<Counted> holding(Counted& object) {
  ComRef<Counted> ref;
  *ref.put() = &object;  // as a COM call hands out a new reference
  return ref;
}

TEST(ComRef, ReleasesItsReferenceWhenLeavingScope) {
  Counted object;
  { const ComRef<Counted> ref = holding(object); }
  EXPECT_EQ(object.references, 0);
}

TEST(ComRef, CopyTakesAReferenceOfItsOwn) {
  Counted object;
  {
    const ComRef<Counted> first = holding(object);
    {
      const ComRef<Counted> second = first;
      EXPECT_EQ(object.references, 2);
    }
    EXPECT_EQ(object.references, 1);
  }
  EXPECT_EQ(object.references, 0);
}

TEST(ComRef, MoveHandsTheReferenceOver) {
  Counted object;
  ComRef<Counted> first = holding(object);
  ComRef<Counted> second = std::move(first);
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
  EXPECT_EQ(object.references, 1);
  second.reset();
  EXPECT_EQ(object.references, 0);
}

TEST(ComRef, PutReleasesWhatWasHeldAndAssignmentSwapsOwnership) {
  Counted a, b;
  ComRef<Counted> ref = holding(a);
  *ref.put() = &b;
  EXPECT_EQ(a.references, 0);
  ComRef<Counted> other = holding(a);
  a.references = 1;
  ref = other;  // b released, a shared
  EXPECT_EQ(b.references, 0);
  EXPECT_EQ(a.references, 2);
  ref = ComRef<Counted>();
  EXPECT_EQ(a.references, 1);
}

}  // namespace
}  // namespace qz::cam::test
