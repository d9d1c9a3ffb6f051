/*
 * Checks how files dragged in from outside become events for the page. One part is plain
 * conversion: a URI list into local paths, and a DragDropEvent into its JSON payload. The other
 * part drives a DropTracker by hand through the orders in which motion, leave, drop and data can
 * arrive. The tracker holds a leave back until settle_leave() asks for it, because a drop or
 * further motion may still cancel it.
 */
#include "app/file_drop.h"

#include <gtest/gtest.h>

namespace kestrin_app {
namespace {

// `name` becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct UriListCase {
  const char* name;
  std::string list;
  std::vector<std::string> paths;
};

class PathsFromUriList : public ::testing::TestWithParam<UriListCase> {};

TEST_P(PathsFromUriList, KeepsLocalFilesInOrder) {
  // Whole vectors are compared, so a skipped line must leave no empty entry behind.
  EXPECT_EQ(paths_from_uri_list(GetParam().list), GetParam().paths);
}

// In the encoded case %20 gives a blank and %23 a "#", which starts a comment only as a line's
// first character. The six bytes E8 AF 91 E6 96 87 give two characters of three UTF-8 bytes each.
INSTANTIATE_TEST_SUITE_P(
    Lists, PathsFromUriList,
    ::testing::Values(
        UriListCase{"Empty", "", {}},
        UriListCase{"OneFile", "file:///home/ada/notes.txt\r\n", {"/home/ada/notes.txt"}},
        UriListCase{"LastLineWithoutEnd", "file:///a.md\r\nfile:///b.pdf", {"/a.md", "/b.pdf"}},
        UriListCase{"OrderKept",
                    "file:///z/last.txt\r\nfile:///a/first.txt\r\n",
                    {"/z/last.txt", "/a/first.txt"}},
        // Blanks, "#" and non-ASCII characters arrive percent-encoded.
        UriListCase{"PercentEncoded",
                    "file:///tmp/Group%2022.png\r\nfile:///tmp/%E8%AF%91%E6%96%87.PDF\r\n"
                    "file:///tmp/a%23b.md\r\n",
                    {"/tmp/Group 22.png", "/tmp/译文.PDF", "/tmp/a#b.md"}},
        UriListCase{"FolderKept", "file:///srv/project/\r\n", {"/srv/project/"}},
        UriListCase{"CommentsAndBlankLinesSkipped",
                    "# dragged from a file manager\r\n\r\nfile:///x.txt\r\n",
                    {"/x.txt"}},
        UriListCase{"BareNewlines", "file:///one.txt\nfile:///two.txt\n",
                    {"/one.txt", "/two.txt"}},
        UriListCase{"LocalhostIsThisMachine", "file://localhost/etc/hosts\r\n", {"/etc/hosts"}},
        // Neither a web address nor a file on another machine can be imported.
        UriListCase{"OtherSchemesAndHostsSkipped",
                    "https://example.invalid/a.pdf\r\nfile://fileserver/share/b.txt\r\n"
                    "trash:///c.txt\r\nfile:///d.txt\r\n",
                    {"/d.txt"}},
        UriListCase{"RelativeOrBrokenSkipped", "notes.txt\r\nfile://\r\nfile:///ok.md\r\n",
                    {"/ok.md"}}),
    [](const ::testing::TestParamInfo<UriListCase>& each) { return std::string(each.param.name); });

TEST(DragDropPayload, CarriesTheTypeAndOnlyADropCarriesPaths) {
  EXPECT_EQ(drag_drop_payload({DragDropKind::Enter, {}}), nlohmann::json({{"type", "enter"}}));
  EXPECT_EQ(drag_drop_payload({DragDropKind::Over, {}}), nlohmann::json({{"type", "over"}}));
  EXPECT_EQ(drag_drop_payload({DragDropKind::Leave, {}}), nlohmann::json({{"type", "leave"}}));
  EXPECT_EQ(drag_drop_payload({DragDropKind::Drop, {"/a b.txt", "/c"}}),
            nlohmann::json::parse(R"({"type":"drop","paths":["/a b.txt","/c"]})"));
  // A drop without files still writes "paths", as an empty array, whereas the other three kinds
  // have no such key.
  EXPECT_EQ(drag_drop_payload({DragDropKind::Drop, {}}),
            nlohmann::json::parse(R"({"type":"drop","paths":[]})"));
}

TEST(DropTracker, EnterOnceThenOverWhileTheDragMoves) {
  DropTracker drops;
  EXPECT_EQ(drops.motion().kind, DragDropKind::Enter);
  EXPECT_EQ(drops.motion().kind, DragDropKind::Over);
  EXPECT_EQ(drops.motion().kind, DragDropKind::Over);
}

TEST(DropTracker, ALeaveWithoutDropIsReportedOnceSettled) {
  DropTracker drops;
  drops.motion();
  drops.leave();
  // Asking also clears the held leave, so the second call has nothing to report.
  EXPECT_EQ(drops.settle_leave(), (DragDropEvent{DragDropKind::Leave, {}}));
  EXPECT_EQ(drops.settle_leave(), std::nullopt);
  // Coming back is a new entry.
  EXPECT_EQ(drops.motion().kind, DragDropKind::Enter);
}

// The toolkit reports a leave right before the drop: the page must see the
// drop with its paths and no leave.
TEST(DropTracker, TheLeaveBeforeADropIsSwallowed) {
  DropTracker drops;
  drops.motion();
  drops.leave();
  // drop() accepts because a drag was seen, and it cancels the held leave. dropping() then stays
  // true until data() delivers the list.
  ASSERT_TRUE(drops.drop());
  EXPECT_TRUE(drops.dropping());
  // Asked while the transfer is still running, and again after it below: the cancelled leave must
  // not come back at either point.
  EXPECT_EQ(drops.settle_leave(), std::nullopt);
  EXPECT_EQ(drops.data("file:///in/a.txt\r\nfile:///in/b.pdf\r\n"),
            (DragDropEvent{DragDropKind::Drop, {"/in/a.txt", "/in/b.pdf"}}));
  EXPECT_FALSE(drops.dropping());
  EXPECT_EQ(drops.settle_leave(), std::nullopt);
  EXPECT_EQ(drops.motion().kind, DragDropKind::Enter);
}

TEST(DropTracker, ALeaveFollowedByMotionIsNoLeave) {
  DropTracker drops;
  drops.motion();
  drops.leave();
  // Motion cancels the held leave and carries on the same drag, so the kind is Over and not a
  // second Enter.
  EXPECT_EQ(drops.motion().kind, DragDropKind::Over);
  EXPECT_EQ(drops.settle_leave(), std::nullopt);
}

// Data counts only after an accepted drop(). It is tried here with no drag at all and then during
// a drag that has not been dropped.
TEST(DropTracker, DataNobodyAskedForIsNotADrop) {
  DropTracker drops;
  EXPECT_FALSE(drops.drop());  // no drag of files was seen
  EXPECT_EQ(drops.data("file:///x.txt\r\n"), std::nullopt);
  drops.motion();
  EXPECT_EQ(drops.data("file:///x.txt\r\n"), std::nullopt);
  drops.leave();
  // The refused data left the drag untouched, so its leave is still reported. After that no drag
  // is left, and drop() is refused as at the start.
  EXPECT_EQ(drops.settle_leave()->kind, DragDropKind::Leave);
  EXPECT_FALSE(drops.drop());
}

TEST(DropTracker, AFailedTransferIsAnEmptyDrop) {
  DropTracker drops;
  drops.motion();
  ASSERT_TRUE(drops.drop());
  // An empty list still yields a Drop, so the page hears that the drag has ended.
  EXPECT_EQ(drops.data(""), (DragDropEvent{DragDropKind::Drop, {}}));
}

}  // namespace
}  // namespace kestrin_app
