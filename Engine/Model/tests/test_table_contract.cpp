/* The table back-end contract on the in-memory back-end. */
#include "component_plug.h"
#include "engine_test.h"
#include "table_contract.h"
#include "zq_table.h"
#include "table_internal.h"

namespace {

class MemoryBackend : public EngineTest {
protected:
    void SetUp() override
    {
        // Plugged before the engine's set-up, so the component is in place when the engine starts;
        // the back-end needs it running.
        plugComponent("Table", withoutFile<_ZQ_Engine_TableLibStart>, _ZQ_Engine_TableLibStop);
        EngineTest::SetUp();
        ASSERT_EQ(ZQ_Engine_TableMemoryStart(), ZQ_RSNoError);
    }
    void TearDown() override
    {
        EXPECT_EQ(ZQ_Engine_TableMemoryStop(), ZQ_RSNoError);
        EngineTest::TearDown();
    }
};

}  // namespace

// Runs the whole typed contract suite against this fixture's back-end.
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, TableContract, ::testing::Types<MemoryBackend>);
