#include "index.h"

#include <gtest/gtest.h>

using namespace nimrelay;

namespace {

IndexEntry component(int klass, int type, uint64_t major, std::vector<std::string> files)
{
    IndexEntry entry;
    entry.entity = NIMRELAY_EntityItem{klass, type, 1, -1, -1, -1, {major, 0, 0, 0}};
    entry.files = std::move(files);
    return entry;
}

}

TEST(RepositoryIndex, EmptyRecordIsTheThreeSections)
{
    EXPECT_EQ(formatIndex({}), "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n");
    auto parsed = parseIndex("[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
}

TEST(RepositoryIndex, FormatParsesBack)
{
    Index index{component(3, 4, 1, {"packages/p.zip"}), component(2, 0x48000202, 9, {"packages/e1.zip", "packages/e2.zip"})};
    IndexEntry product;
    product.product = true;
    product.entity = NIMRELAY_EntityItem{1, 100, -1, -1, -1, -1, {5, 10, 2, 3}};
    index.push_back(product);
    std::string text = formatIndex(index);
    EXPECT_NE(text.find("[PATTERN]\n3,4,1,-1,-1,-1=1.0.0.0 packages/p.zip\n\n[ENGINE]\n"), std::string::npos);
    auto parsed = parseIndex(text);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[1].files.size(), 2u);
    EXPECT_TRUE((*parsed)[2].product);
    EXPECT_EQ((*parsed)[2].entity.version.revision, 3u);
}

TEST(RepositoryIndex, RejectsWhatItCannotKeep)
{
    const char* bad[] = {
        "3,4,1,-1,-1,-1=1.0.0.0\n",                  // outside a section
        "[OTHER]\n",
        "[ENGINE]\n3,4,1,-1,-1,-1=1.0.0.0\n",        // a pattern in the engine section
        "[PATTERN]\n3,4,1,-1,-1=1.0.0.0\n",
        "[PATTERN]\n3,4,1,-1,-1,-1=1.0.0.0 ../../etc/passwd\n",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parseIndex(text)) << text;
}

TEST(RepositoryIndex, ANewVersionDropsFilesNoLongerUsed)
{
    IndexBook book(Index{component(3, 4, 1, {"packages/old.zip", "packages/shared.zip"}),
                         component(3, 5, 1, {"packages/shared.zip"})});
    book.record(component(3, 4, 2, {"packages/new.zip"}));
    EXPECT_EQ(book.dropped(), std::vector<std::string>{"packages/old.zip"});
    ASSERT_EQ(book.index().size(), 2u);
    EXPECT_EQ(book.index()[0].entity.version.major, 2u);
    book.record(component(3, 6, 1, {}));
    EXPECT_EQ(book.dropped(), std::vector<std::string>{"packages/old.zip"});
    EXPECT_EQ(book.index().size(), 3u);
}

TEST(RepositoryIndex, AFileTakenOverInTheSameChangeIsNotDropped)
{
    IndexBook book(Index{component(3, 4, 1, {"packages/a.zip"}), component(3, 5, 1, {"packages/b.zip"})});
    book.record(component(3, 4, 2, {"packages/b.zip"}));
    book.record(component(3, 5, 2, {"packages/a.zip"}));
    EXPECT_TRUE(book.dropped().empty());
    IndexEntry other = component(3, 7, 1, {});
    ASSERT_NE(book.otherUser("packages/a.zip", other), nullptr);
    EXPECT_EQ(book.otherUser("packages/a.zip", other)->entity.type, 5);
    EXPECT_EQ(book.otherUser("packages/a.zip", component(3, 5, 9, {})), nullptr);
}
