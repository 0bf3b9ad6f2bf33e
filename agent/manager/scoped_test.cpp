#include "agent/manager/scoped.h"

#include <utility>

#include <gtest/gtest.h>

namespace Agent {
namespace {

// Counts its destructions into a counter the test owns.
class Counted : public Corvalen::Lock::RefCounted {
public:
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++*destroyed_; }

private:
    int* destroyed_;
};

class Derived : public Counted {
public:
    using Counted::Counted;
};

TEST(ScopedTest, HoldsOneReferencePerHolder) {
    int destroyed = 0;
    {
        Scoped<Counted> first = MakeScoped<Counted>(&destroyed);
        EXPECT_EQ(first->RefCount(), 1u);
        {
            Scoped<Counted> copy = first;
            EXPECT_EQ(first->RefCount(), 2u);
            EXPECT_TRUE(copy == first);
            Scoped<Counted> moved = std::move(copy);
            EXPECT_FALSE(copy);
            EXPECT_EQ(first->RefCount(), 2u);
        }
        EXPECT_EQ(first->RefCount(), 1u);
        Scoped<Counted>& same = first;
        first = same;  // self-assignment keeps the object
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(first->RefCount(), 1u);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(ScopedTest, ResetAndNullDropTheReference) {
    int destroyed = 0;
    Scoped<Counted> held = MakeScoped<Counted>(&destroyed);
    Counted* other = new Counted(&destroyed);
    held.Reset(other);  // the first object goes, the second is held
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(held.Get(), other);
    EXPECT_EQ(other->RefCount(), 1u);
    held = nullptr;
    EXPECT_EQ(destroyed, 2);
    EXPECT_TRUE(held == nullptr);
    held.Reset();  // nothing held: nothing happens
    EXPECT_EQ(destroyed, 2);
}

TEST(ScopedTest, DerivedConvertsToBaseSharingTheCount) {
    int destroyed = 0;
    Scoped<Derived> derived = MakeScoped<Derived>(&destroyed);
    Scoped<Counted> base = derived;
    EXPECT_EQ(derived->RefCount(), 2u);
    EXPECT_TRUE(base == derived);
    derived = nullptr;
    EXPECT_EQ(destroyed, 0);
    Scoped<Counted> movedBase = std::move(base);
    EXPECT_EQ(movedBase->RefCount(), 1u);
    movedBase = nullptr;
    EXPECT_EQ(destroyed, 1);
}

// A Scoped of a class that is only declared here can be copied and dropped: the count lives in
// the RefCounted base that the Scoped remembers.
class LaterDefined;
struct HoldsDeclared {
    Scoped<LaterDefined> first;
    Scoped<LaterDefined> Copy() const { return first; }
};

class LaterDefined : public Counted {
public:
    using Counted::Counted;
};

TEST(ScopedTest, CopiesOfADeclaredClassCountTheSameObject) {
    int destroyed = 0;
    HoldsDeclared holder{MakeScoped<LaterDefined>(&destroyed)};
    {
        Scoped<LaterDefined> copy = holder.Copy();
        EXPECT_EQ(copy->RefCount(), 2u);
    }
    holder.first = nullptr;
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace Agent
