// What the game shows, kept by the host: every control the game sets reaches the view as one
// change in the game's terms, with its row whole, and a view that comes later is given it all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shown.h"

namespace tekervo {
namespace {

// Every call as a line: the call, the row and what of the row the view can read.
struct RecordingView : View {
  std::vector<std::string> calls;
  void Row(const char* what, int player, const ShownRow& r) {
    calls.push_back(std::string(what) + " " + std::to_string(player) + ": " +
                    std::to_string(r.joined) + std::to_string(r.computer) +
                    std::to_string(r.inGame) + " " + std::to_string(r.score));
  }
  void ShowMenu(bool on) override { calls.push_back("menu " + std::to_string(on)); }
  void ShowNewRoundPrompt(bool on) override { calls.push_back("prompt " + std::to_string(on)); }
  void ShowMode(int mode) override { calls.push_back("mode " + std::to_string(mode)); }
  void ShowJoined(int p, const ShownRow& r) override { Row("joined", p, r); }
  void ShowWhoPlays(int p, const ShownRow& r) override { Row("who", p, r); }
  void ShowInGame(int p, const ShownRow& r) override { Row("in game", p, r); }
  void ShowScore(int p, const ShownRow& r) override { Row("score", p, r); }
  void OpenRules() override { calls.push_back("rules open"); }
  void CloseRules() override { calls.push_back("rules closed"); }
};

// The controls only: nothing of the game runs here.
struct ControlsHost : ShownHost {
  explicit ControlsHost(View* view) : ShownHost(view) {}
  using ShownHost::RulesClosedOnView;
  using ShownHost::SetRulesOpen;
  HostTimer* CreateTimer(int, std::function<void()>) override { return nullptr; }
  void DestroyTimer(HostTimer*) override {}
  void Present(const std::vector<Rect>&) override {}
  void ShowRules() override {}
  void CloseWindow() override {}
  bool Closing() const override { return false; }
  uint32_t ClockSeed() override { return 1; }
};

TEST(Shown, EachControlIsOneChangeOfTheViewWithItsRowWhole) {
  RecordingView view;
  ControlsHost host(&view);
  host.SetActiveLabelVisible(3, true);
  host.ShowComputer(3, 1);
  host.SetScoreLabelVisible(3, true);
  host.ShowScore(3, 12);
  host.SetActiveLabelVisible(3, false);  // told again, also when nothing changed
  host.SetActiveLabelVisible(3, false);
  host.SetPanel2Visible(false);
  host.SetNewRaceLabelVisible(false);
  host.SelectMode(4);
  host.SetRulesOpen(true);
  host.SetRulesOpen(false);
  const std::vector<std::string> expected = {
      "joined 3: 100 0",  "who 3: 110 0",     "in game 3: 111 0", "score 3: 111 12",
      "joined 3: 011 12", "joined 3: 011 12", "menu 0",           "prompt 0",
      "mode 4",           "rules open",       "rules closed"};
  EXPECT_EQ(view.calls, expected);
  EXPECT_FALSE(host.Panel2Visible());
  EXPECT_FALSE(host.NewRaceLabelVisible());
  EXPECT_EQ(host.GroupModTag(), 4);
  EXPECT_FALSE(host.ActiveLabelVisible(3));
  EXPECT_TRUE(host.shown().rows[3].computer);
}

TEST(Shown, WithoutAViewItChangesUnseenAndALaterViewIsGivenItAll) {
  ControlsHost host(nullptr);
  EXPECT_TRUE(host.Panel2Visible());  // the game starts in the menu, the prompt up, mode 1
  EXPECT_TRUE(host.NewRaceLabelVisible());
  EXPECT_EQ(host.GroupModTag(), 1);
  host.SetNewRaceLabelVisible(false);
  host.SelectMode(2);
  host.SetActiveLabelVisible(kPlayers, true);
  host.ShowScore(kPlayers, 5);
  host.SetRulesOpen(true);
  EXPECT_TRUE(host.ActiveLabelVisible(kPlayers));

  RecordingView view;
  host.ShowOn(&view);
  ASSERT_EQ(view.calls.size(), 3 + 4 * kPlayers + 1u);
  EXPECT_EQ(view.calls[0], "menu 1");
  EXPECT_EQ(view.calls[1], "prompt 0");
  EXPECT_EQ(view.calls[2], "mode 2");
  EXPECT_EQ(view.calls[3], "joined 1: 000 0");
  EXPECT_EQ(view.calls[3 + 4 * (kPlayers - 1)], "joined 7: 100 5");
  EXPECT_EQ(view.calls[3 + 4 * kPlayers - 1], "score 7: 100 5");
  EXPECT_EQ(view.calls.back(), "rules open");

  // The player closed the box on the view itself: nothing to tell it. Nor, once it is gone.
  view.calls.clear();
  host.RulesClosedOnView();
  host.ShowOn(nullptr);
  host.SetPanel2Visible(false);
  EXPECT_TRUE(view.calls.empty());
  EXPECT_FALSE(host.shown().rulesOpen);
  EXPECT_FALSE(host.Panel2Visible());
}

TEST(Shown, RowsOutsideTheTableAreIgnored) {
  RecordingView view;
  ControlsHost host(&view);
  for (int player : {0, -1, kPlayers + 1}) {
    host.SetActiveLabelVisible(player, true);
    host.ShowComputer(player, 1);
    host.SetScoreLabelVisible(player, true);
    host.ShowScore(player, 3);
    EXPECT_FALSE(host.ActiveLabelVisible(player));
  }
  EXPECT_TRUE(view.calls.empty());
}

}  // namespace
}  // namespace tekervo
