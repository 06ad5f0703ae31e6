/*
 * Tests the repository index, which is text written as three sections, and the journal that
 * records a commit. Entries are formatted and parsed back, and the parser must refuse text it
 * could not reproduce or that names paths outside a plain relative form. IndexBook is given
 * successive new component versions and keeps the index and a list of files that no entry uses any
 * more. The journal tests cover the round trip, the rejections, and the helpers that add and strip
 * an alternate-name prefix.
 */
#include "index.h"
#include "journal.h"

#include <gtest/gtest.h>

using namespace nimrelay;

namespace {

// Builds a component entry whose version has only the major part set, giving, for example,
// 1.0.0.0.
IndexEntry _component(int klass, int type, uint64_t major, std::vector<std::string> files)
{
    IndexEntry entry;
    entry.entity = NIMRELAY_EntityItem{klass, type, 1, -1, -1, -1, {major, 0, 0, 0}};
    entry.files = std::move(files);
    return entry;
}

}  // namespace

TEST(RepositoryIndex, EmptyRecordIsTheThreeSections)
{
    // Even an empty index writes all three section headers, each followed by a blank line, and
    // that text parses back to no entries.
    EXPECT_EQ(formatIndex({}), "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n");
    auto parsed = parseIndex("[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->empty());
}

TEST(RepositoryIndex, FormatParsesBack)
{
    Index index{_component(3, 4, 1, {"packages/p.zip"}),
                _component(2, 0x48000202, 9, {"packages/e1.zip", "packages/e2.zip"})};
    IndexEntry product;
    product.product = true;
    product.entity = NIMRELAY_EntityItem{1, 100, -1, -1, -1, -1, {5, 10, 2, 3}};
    index.push_back(product);
    std::string text = formatIndex(index);
    // A pattern entry is written as six comma-separated entity fields, "=", a dotted version and
    // the file path; major 1 becomes 1.0.0.0.
    EXPECT_NE(text.find("[PATTERN]\n3,4,1,-1,-1,-1=1.0.0.0 packages/p.zip\n\n[ENGINE]\n"), std::string::npos);
    auto parsed = parseIndex(text);
    ASSERT_TRUE(parsed);
    // Entries come back in order, a multi-file entry keeps both files, and the product keeps its
    // flag and full version.
    ASSERT_EQ(parsed->size(), 3u);
    EXPECT_EQ((*parsed)[1].files.size(), 2u);
    EXPECT_TRUE((*parsed)[2].product);
    EXPECT_EQ((*parsed)[2].entity.version.revision, 3u);
}

TEST(RepositoryIndex, RejectsWhatItCannotKeep)
{
    // Refused in turn: an entry outside any section, an unknown section, a pattern entry under
    // ENGINE, five entity fields instead of six, and a path that climbs out with "..".
    const char* bad[] = {
        "3,4,1,-1,-1,-1=1.0.0.0\n",  // outside a section
        "[OTHER]\n",
        "[ENGINE]\n3,4,1,-1,-1,-1=1.0.0.0\n",  // a pattern in the engine section
        "[PATTERN]\n3,4,1,-1,-1=1.0.0.0\n",
        "[PATTERN]\n3,4,1,-1,-1,-1=1.0.0.0 ../../etc/passwd\n",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parseIndex(text)) << text;
}

TEST(RepositoryIndex, ANewVersionDropsFilesNoLongerUsed)
{
    // Recording type 4 at version 2 replaces its entry in place. old.zip is dropped, but
    // shared.zip survives because type 5 still lists it.
    IndexBook book(Index{_component(3, 4, 1, {"packages/old.zip", "packages/shared.zip"}),
                         _component(3, 5, 1, {"packages/shared.zip"})});
    book.record(_component(3, 4, 2, {"packages/new.zip"}));
    EXPECT_EQ(book.dropped(), std::vector<std::string>{"packages/old.zip"});
    ASSERT_EQ(book.index().size(), 2u);
    EXPECT_EQ(book.index()[0].entity.version.major, 2u);
    // A new component with no files adds an entry. The dropped list keeps what earlier records
    // dropped.
    book.record(_component(3, 6, 1, {}));
    EXPECT_EQ(book.dropped(), std::vector<std::string>{"packages/old.zip"});
    EXPECT_EQ(book.index().size(), 3u);
}

TEST(RepositoryIndex, AFileTakenOverInTheSameChangeIsNotDropped)
{
    // The two components swap files. After the first record a.zip has no user, yet once both
    // records are in, nothing is dropped.
    IndexBook book(Index{_component(3, 4, 1, {"packages/a.zip"}), _component(3, 5, 1, {"packages/b.zip"})});
    book.record(_component(3, 4, 2, {"packages/b.zip"}));
    book.record(_component(3, 5, 2, {"packages/a.zip"}));
    EXPECT_TRUE(book.dropped().empty());
    IndexEntry other = _component(3, 7, 1, {});
    ASSERT_NE(book.otherUser("packages/a.zip", other), nullptr);
    EXPECT_EQ(book.otherUser("packages/a.zip", other)->entity.type, 5);
    // An entry of the same class and type counts as the same user whatever its version, so no
    // other user is found.
    EXPECT_EQ(book.otherUser("packages/a.zip", _component(3, 5, 9, {})), nullptr);
}

TEST(CommitJournal, OnlyAWholeJournalOfPlainNamesIsFollowed)
{
    Journal journal;
    // The second target carries a "~1~" prefix, the form alternateName produces.
    journal.renames = {{".a.zip.1.part", "a.zip"}, {".b.zip.2.part", "~1~b.zip"}};
    journal.index = ".server.ini.3.part";
    journal.dropped = {"packages/old.zip"};
    std::string text = formatJournal(journal);
    auto parsed = parseJournal(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->renames, journal.renames);
    EXPECT_EQ(parsed->index, journal.index);
    // The state was never set, so it stays empty through the round trip.
    EXPECT_TRUE(parsed->state.empty());
    EXPECT_EQ(parsed->dropped, journal.dropped);
    // Refused in turn: text cut before the end marker, a line after it, rename targets with ".."
    // or a folder, an absolute drop path, and journal version 2.
    const std::string bad[] = {
        text.substr(0, text.size() - 4),  // cut before "end"
        text + "drop packages/x.zip\n",   // past the end
        "nimrelay-journal 1\nrename a ../b\nend\n",
        "nimrelay-journal 1\nrename a sub/b\nend\n",
        "nimrelay-journal 1\ndrop /etc/passwd\nend\n",
        "nimrelay-journal 2\nend\n",
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(parseJournal(text)) << text;
    // sourceName strips only a "~digits~" prefix; with a non-digit inside the tildes the name is
    // kept whole.
    EXPECT_EQ(sourceName("~12~pattern_0001.zip"), "pattern_0001.zip");
    EXPECT_EQ(sourceName("~x~pattern.zip"), "~x~pattern.zip");
    EXPECT_EQ(sourceName(alternateName("a.zip", 3)), "a.zip");
}
