// The layout of the exported classes, which the loading process compiles
// against (x86_64, GCC or Clang with libstdc++). A change here is a change of
// the library's interface: see the note above HCCategoryBase in hcengine.h.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hcengine/hcengine.h"

// offsetof on a class with virtual functions is only conditionally
// supported; GCC and Clang give the offsets their ABI uses.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

struct HCExportedLayout {
    static_assert(sizeof(HCCategoryBase) == 112 && alignof(HCCategoryBase) == 8, "HCCategoryBase layout");
    static_assert(offsetof(HCCategoryBase, m_mutex) == 8, "HCCategoryBase layout");
    static_assert(offsetof(HCCategoryBase, m_state) == 48, "HCCategoryBase layout");
    static_assert(offsetof(HCCategoryBase, m_category) == 52, "HCCategoryBase layout");
    static_assert(offsetof(HCCategoryBase, m_registeredSrvs) == 56, "HCCategoryBase layout");
    static_assert(offsetof(HCCategoryBase, m_srvs) == 64, "HCCategoryBase layout");
    static_assert(offsetof(HCCategoryBase, m_skippedSrvs) == 88, "HCCategoryBase layout");
    static_assert(offsetof(HCCategoryBase, m_slots) == 96, "HCCategoryBase layout");

    static_assert(sizeof(HCCategoryCommon) == sizeof(HCCategoryBase), "HCCategoryCommon adds no data");

    static_assert(sizeof(HCEngine) == 416 && alignof(HCEngine) == 8, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_doHCThread) == 8, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_doingMutex) == 16, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_waitMutex) == 56, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_waitCond) == 96, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_doHCThreadCreated) == 144, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_doHCThreadDoing) == 145, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_states) == 146 && sizeof(HCEngine::m_states) == 2, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_srvFailOpenState) == 148, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_categories) == 152, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_statesMutex) == 200, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_commonCategory) == 240, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_doHCRequested) == 352, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_writeRequests) == 360, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_writerActive) == 368, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_worker) == 376, "HCEngine layout");
    static_assert(offsetof(HCEngine, m_abandonedWorkers) == 392, "HCEngine layout");

    static_assert(sizeof(HCMonitorThread) == 200 && alignof(HCMonitorThread) == 8, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_started) == 8, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_failOpened) == 9, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_failureCount) == 12, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_checking) == 16, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_srvId) == 20, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_name) == 24, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_checkFunc) == 56, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_thread) == 64, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_statusMutex) == 72, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_signalMutex) == 112, "HCMonitorThread layout");
    static_assert(offsetof(HCMonitorThread, m_signalCond) == 152, "HCMonitorThread layout");
};

namespace {

// Byte offset of a virtual function in its class's table: the Itanium C++
// ABI stores a pointer to a virtual member function as 1 + that offset.
template <class F>
uintptr_t _table_offset(F function)
{
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    static_assert(sizeof function == sizeof raw, "Itanium member function pointer");
    memcpy(&raw, &function, sizeof raw);
    return (raw.ptr & 1) ? raw.ptr - 1 : UINTPTR_MAX;
}

}  // namespace

// Slots 0 and 8 hold the two destructors. The tables' sizes are pinned by
// check_exports.sh, so a function added at the end is caught there.
TEST(ExportedLayout, VirtualFunctionsKeepTheirSlots)
{
    EXPECT_EQ(_table_offset(&HCCategoryBase::ShouldRunHC), 16u);
    EXPECT_EQ(_table_offset(&HCCategoryBase::JudgeHealthState), 24u);
    EXPECT_EQ(_table_offset(&HCCategoryBase::GenHCEventConnected), 32u);
    EXPECT_EQ(_table_offset(&HCCategoryBase::GenHCEventDisconnected), 40u);
    EXPECT_EQ(_table_offset(&HCCategoryCommon::ShouldRunHC), 16u);
    EXPECT_EQ(_table_offset(&HCCategoryCommon::GenHCEventConnected), 32u);
    EXPECT_EQ(_table_offset(&HCCategoryCommon::GenHCEventDisconnected), 40u);
    EXPECT_EQ(_table_offset(&HCCategoryCommon::BuildErrorMessage), UINTPTR_MAX) << "not virtual";
    EXPECT_EQ(_table_offset(&HCCategoryCommon::SendHealthCheckEvent), UINTPTR_MAX) << "not virtual";
}
