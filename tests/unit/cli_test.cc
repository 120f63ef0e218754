#include "startup/cli.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kHelp =
    "Install or update the Varo endpoint agent (Windows).\n"
    "\n"
    "Usage: varo-installer.exe [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --server <SERVER>              Override the server URL. When the .exe was produced by the "
    "portal's \"Download Windows installer\" button the URL is embedded in a small footer at the end "
    "of the file (a \"PE overlay\"); this flag is only needed for ad-hoc / scripted runs\n"
    "      --site <SITE>                  Site UUID this endpoint belongs to. Same precedence rules as "
    "`--server`; usually picked up from the embedded footer\n"
    "      --code <CODE>                  Enrollment code. Same precedence rules as `--server` / "
    "`--site`; the seamless-enroll path reads it from the embedded footer and this flag is only "
    "needed when the .exe is the un-stamped vanilla build (e.g. running it manually for debugging)\n"
    "      --support-mode <SUPPORT_MODE>  Override support lifecycle for scripted portal downloads\n"
    "      --non-interactive              Skip user-facing prompts and use console/script path\n"
    "      --uninstall                    Remove the Varo agent from this device (its service, files and "
    "support-session registration); needs no server URL or key. With --non-interactive the last line is UNINSTALL_OK or "
    "UNINSTALL_FAILED:<reason>\n"
    "  -h, --help                         Print help\n";

std::string usage_error(const std::string& problem, const std::string& program = "varo-installer.exe") {
  return "error: " + problem + "\n\nUsage: " + program + " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

TEST(CliTest, HelpScreenIsByteExactForBothSpellings) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    auto r = parse_command_line({R"(C:\Users\admin\Downloads\varo-installer.exe)", flag});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_FALSE(r.error().to_stderr);
    EXPECT_EQ(r.error().text, kHelp);
  }
}

TEST(CliTest, HelpWinsOverLaterArgumentsButNotOverEarlierErrors) {
  auto help = parse_command_line({"varo-installer.exe", "--server", "x", "--help", "bogus"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  auto error = parse_command_line({"varo-installer.exe", "bogus", "--help"});
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().status, 2);
}

TEST(CliTest, UsageLineNamesTheProgramAsItWasStarted) {
  struct Case {
    const char* name;
    std::string argv0;
    std::string shown;
  };
  const Case cases[] = {
      {"full Windows path", R"(C:\Temp\Varo Setup (2).exe)", "Varo Setup (2).exe"},
      {"typed without extension", "varo-installer", "varo-installer"},
      {"forward slashes", "C:/tmp/setup.EXE", "setup.EXE"},
      {"relative", R"(.\dl\x.exe)", "x.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_command_line({c.argv0, "--nope"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, usage_error("unexpected argument '--nope' found", c.shown));
    auto help = parse_command_line({c.argv0, "-h"});
    ASSERT_FALSE(help.has_value());
    EXPECT_NE(help.error().text.find("\nUsage: " + c.shown + " [OPTIONS]\n"), std::string::npos);
  }
}

TEST(CliTest, UsageErrorsGoToStandardErrorWithStatusTwo) {
  struct Case {
    const char* name;
    Args args;
    std::string problem;
  };
  const Case cases[] = {
      {"positional URL", {"https://portal.example"}, "unexpected argument 'https://portal.example' found"},
      {"unknown long option", {"--verbose"}, "unexpected argument '--verbose' found"},
      {"unknown long option with value", {"--colour=always"}, "unexpected argument '--colour' found"},
      {"unknown short option", {"-v"}, "unexpected argument '-v' found"},
      {"lone hyphen", {"-"}, "unexpected argument '-' found"},
      {"empty argument", {""}, "unexpected argument '' found"},
      {"argument after --", {"--", "--server"}, "unexpected argument '--server' found"},
      {"value missing at end", {"--server"}, "a value is required for '--server <SERVER>' but none was supplied"},
      {"value looks like an option", {"--support-mode", "--non-interactive"},
       "a value is required for '--support-mode <SUPPORT_MODE>' but none was supplied"},
      {"value looks like a short option", {"--code", "-abc"},
       "a value is required for '--code <CODE>' but none was supplied"},
      {"value option twice", {"--site", "a", "--site=b"}, "the argument '--site <SITE>' cannot be used multiple times"},
      {"flag twice", {"--non-interactive", "--non-interactive"},
       "the argument '--non-interactive' cannot be used multiple times"},
      {"hidden flag twice", {"--banner-only", "--banner-only"},
       "the argument '--banner-only' cannot be used multiple times"},
      {"flag with a value", {"--non-interactive=yes"},
       "unexpected value 'yes' for '--non-interactive' found; no more were expected"},
      {"first problem wins", {"--server", "a", "stray", "--server", "b"}, "unexpected argument 'stray' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args{"varo-installer.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = parse_command_line(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_TRUE(r.error().to_stderr);
    EXPECT_EQ(r.error().text, usage_error(c.problem));
  }
}

TEST(CliTest, AcceptedCommandLinesStoreTextsUnchanged) {
  struct Case {
    const char* name;
    Args args;
    Cli expected;
  };
  const Case cases[] = {
      {"no arguments", {}, Cli{}},
      {"separate values", {"--server", "https://p.example/", "--site", "s-1", "--code", " k ", "--support-mode", "AD_HOC"},
       Cli{"https://p.example/", "s-1", " k ", "AD_HOC", false, false}},
      {"equals form, value with hyphen and equals", {"--code=-x=y", "--server=--"},
       Cli{"--", std::nullopt, "-x=y", std::nullopt, false, false}},
      {"empty values both ways", {"--server=", "--site", ""}, Cli{"", "", std::nullopt, std::nullopt, false, false}},
      {"lone hyphen is a value", {"--site", "-"}, Cli{std::nullopt, "-", std::nullopt, std::nullopt, false, false}},
      {"flags in any order", {"--banner-only", "--support-mode", "x", "--non-interactive"},
       Cli{std::nullopt, std::nullopt, std::nullopt, "x", true, true}},
      {"trailing -- ends options", {"--non-interactive", "--"}, Cli{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, false}},
      {"non-ASCII value", {"--site", "Zürich \u3000"}, Cli{std::nullopt, "Zürich \u3000", std::nullopt, std::nullopt, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args{"varo-installer.exe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = parse_command_line(args);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(CliTest, BannerOnlyIsAcceptedButNeverListed) {
  auto help = parse_command_line({"varo-installer.exe", "--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().text.find("banner"), std::string::npos);
  auto r = parse_command_line({"varo-installer.exe", "--banner-only"});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->banner_only);
}

}  // namespace
}  // namespace varo
