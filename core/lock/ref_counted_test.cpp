#include "core/lock/ref_counted.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Corvalen::Lock {
namespace {

// Deleting through the base must run this destructor (and free the derived size, which ASan
// checks).
class Tracked : public RefCounted {
public:
    explicit Tracked(std::atomic<int>* deaths) : deaths_(deaths) {}
    ~Tracked() override { deaths_->fetch_add(1); }

private:
    std::atomic<int>* deaths_;
    [[maybe_unused]] char payload_[64] = {};  // makes the derived size differ from the base's
};

TEST(RefCountedTest, DeletesAtZeroThroughTheVirtualDestructor) {
    std::atomic<int> deaths{0};
    RefCounted* object = new Tracked(&deaths);
    EXPECT_EQ(object->RefCount(), 0u);
    EXPECT_EQ(object->AddRef(), 1u);
    EXPECT_EQ(AtomicIncrement(object->RefCountWord()), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(deaths.load(), 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCountedTest, HoldersOnManyThreadsDeleteOnce) {
    std::atomic<int> deaths{0};
    Tracked* object = new Tracked(&deaths);
    object->AddRef();  // this test's reference
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        object->AddRef();  // handed to the thread
        threads.emplace_back([object] {
            for (int n = 0; n < 10000; ++n) {
                object->AddRef();
                object->Release();
            }
            object->Release();
        });
    }
    object->Release();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(deaths.load(), 1);
}

}  // namespace
}  // namespace Corvalen::Lock
