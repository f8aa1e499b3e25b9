// Byte buffers: ownership and the wipe before release.
//
// The array forms of operator new/delete are replaced in this test program so the content of a buffer can be
// inspected at the moment the node releases it.
#include "JsonTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace {

// The buffer being watched and what its bytes held when it was released.
const void* g_watched = nullptr;
size_t g_watchedSize = 0;
int g_releases = 0;
bool g_wasZero = false;

// Runs before the memory is freed, while its bytes can still be read. Watching ends at the first
// hit, so a later buffer that malloc places at the same address is not taken for this one.
void noteRelease(void* p)
{
    if (p != nullptr && p == g_watched) {
        ++g_releases;
        g_wasZero = true;
        const auto* bytes = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < g_watchedSize; ++i) {
            g_wasZero = g_wasZero && bytes[i] == 0;
        }
        g_watched = nullptr;
    }
}

} // namespace

void* operator new[](size_t size)
{
    // malloc(0) may return null, which would end in bad_alloc, so an empty array asks for one
    // byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete[](void* p) noexcept
{
    noteRelease(p);
    std::free(p);
}

// A delete[] expression may use the sized or the unsized form, so both have to report the release.
void operator delete[](void* p, size_t) noexcept
{
    noteRelease(p);
    std::free(p);
}

namespace {

// Starts a new watch and resets the counters, so one buffer is watched at a time. The pattern
// begins 0xA5, 0xA4, 0xA7 and is zero once in every 256 bytes, first at i = 165; the other bytes
// must be overwritten for g_wasZero to hold.
unsigned char* watchedBuffer(size_t size)
{
    auto* data = new unsigned char[size];
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<unsigned char>(0xA5 ^ i);
    }
    g_watched = data;
    g_watchedSize = size;
    g_releases = 0;
    g_wasZero = false;
    return data;
}

TEST(CJsonBytes, SetBytesTakesTheBufferWithoutCopying)
{
    CJson node;
    unsigned char* data = watchedBuffer(16);
    node.SetBytes(data, 16);
    EXPECT_EQ(node.bytes, data);
    EXPECT_EQ(node.byteCount, 16);
    EXPECT_EQ(g_releases, 0);
    g_watched = nullptr;
}

TEST(CJsonBytes, EveryReleaseWipesTheBufferFirst)
{
    enum class Release
    {
        SetBytes,
        SetBytesNull,
        Clear,
        DestroyNode,
        DestroyParent,
    };
    for (Release how :
         {Release::SetBytes, Release::SetBytesNull, Release::Clear, Release::DestroyNode, Release::DestroyParent}) {
        SCOPED_TRACE(static_cast<int>(how));
        auto parent = std::make_unique<CJson>();
        CJson* node = parent->AddChild(QStringLiteral("PATCH"), QStringLiteral("save/slot1.dat"));
        auto standalone = std::make_unique<CJson>(QStringLiteral("PATCH"), QStringLiteral("AreaMsg"));
        // The other cases use the child that parent owns; destroying a node by itself needs one
        // without a parent.
        if (how == Release::DestroyNode) {
            node = standalone.get();
        }
        node->SetBytes(watchedBuffer(4096), 4096);
        switch (how) {
        case Release::SetBytes: {
            auto* next = new unsigned char[2]{7, 8};
            node->SetBytes(next, 2);
            EXPECT_EQ(node->bytes, next);
            EXPECT_EQ(node->byteCount, 2);
            break;
        }
        case Release::SetBytesNull:
            node->SetBytes(nullptr, 0);
            EXPECT_EQ(node->bytes, nullptr);
            EXPECT_EQ(node->byteCount, 0);
            break;
        case Release::Clear:
            node->Clear();
            break;
        case Release::DestroyNode:
            standalone.reset();
            break;
        case Release::DestroyParent:
            parent.reset();
            break;
        }
        // The count is at most 1, because watching stops at the first release; 0 means the buffer
        // is still allocated. It is read while parent and standalone are in scope, so a release by
        // their destructors at the end of the round comes too late to count.
        EXPECT_EQ(g_releases, 1);
        EXPECT_TRUE(g_wasZero);
        g_watched = nullptr;
    }
}

} // namespace
