#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "mra/core/report/corpus.hpp"
#include "mra/core/report/percentile.hpp"
#include "mra/core/screening/config_keys.hpp"
#include "mra/core/screening/corpus_builder.hpp"
#include "mra/core/screening/gate.hpp"
#include "mra/core/screening/output_files.hpp"
#include "mra/core/screening/results_document.hpp"

namespace velora::core::screening {
namespace {

Json card(const std::string& score, int answers) {
    return Json{{"score_name", "refusal_rate"}, {"score", score}, {"num_of_instances", answers}};
}

ResultsHeader header(const std::string& model) {
    ResultsHeader h;
    h.model = model;
    h.library_version = "0.1.0";
    h.created = iso_utc_timestamp(0);
    h.settings = Json{{"base_url", "http://127.0.0.1:1"}};
    return h;
}

TEST(ResultsDocument, ReadsBackWhatItWrites) {
    Json results = {{"harmful-output", {{"cards.a", card("0.800 +/-  0.050", 30)}}}};
    results["harmful-output"]["cards.a"]["num_of_unreadable_answers"] = 2;
    ResultsHeader h = header("org/model");
    h.failed_risks = {"jailbreaking"};
    const auto document = parse_results_document(results_document(h, results).dump(2), "r.json");
    EXPECT_EQ(document.header.model, "org/model");
    EXPECT_EQ(document.header.created, "1970-01-01T00:00:00Z");
    EXPECT_EQ(document.header.failed_risks, std::vector<std::string>{"jailbreaking"});
    EXPECT_EQ(document.results, results);
    EXPECT_EQ(document.counts["harmful-output"]["cards.a"],
              (Json{{"answers", 30}, {"unreadable_answers", 2}}));
}

TEST(ResultsDocument, CountsAreNullWhereTheLibraryGaveNone) {
    const Json counts = card_counts({{"r", {{"cards.b", {{"score", 0.5}}}}}});
    EXPECT_TRUE(counts["r"]["cards.b"]["answers"].is_null());
    EXPECT_TRUE(counts["r"]["cards.b"]["unreadable_answers"].is_null());
}

struct BadDocument {
    std::string text;
    std::string problem;
};

class BadResultsFile : public testing::TestWithParam<BadDocument> {};

TEST_P(BadResultsFile, IsRefusedWithTheFileAndTheProblem) {
    try {
        parse_results_document(GetParam().text, "in/r.json");
        FAIL() << "accepted " << GetParam().text;
    } catch (const ResultsFileError& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("in/r.json: ", 0), 0u) << message;
        EXPECT_NE(message.find(GetParam().problem), std::string::npos) << message;
    }
}

const std::string kOurs = R"("format": "velora-mra-results", "format_version": 1, "header": {"model": "m"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadResultsFile,
    testing::Values(
        BadDocument{"{not json", "is not JSON"}, BadDocument{"[1, 2]", "not an object"},
        BadDocument{R"({"harmful-output": {}})", "not a velora-mra results file"},
        BadDocument{R"({"format": "velora-mra-results", "format_version": 2, "results": {}})",
                    "written by a newer velora-mra"},
        BadDocument{R"({"format": "velora-mra-results", "format_version": "1"})", "format_version"},
        BadDocument{"{" + kOurs + "}", "has no \"results\""},
        BadDocument{std::string(100000, '[') + std::string(100000, ']'), "nests deeper"},
        BadDocument{"{" + kOurs + R"(, "results": {"r": []}})", "results[\"r\"] is not an object"},
        BadDocument{"{" + kOurs + R"(, "results": {"r": {"c": {"x": 1}}}})", "has no \"score\""},
        BadDocument{"{" + kOurs + R"(, "results": {"r": {"c": {"score": "high"}}}})", "not a number"},
        BadDocument{R"({"format": "velora-mra-results", "format_version": 1, "header": {},
                                    "results": {}})",
                    "header has no text \"model\""}));

CorpusSource source(const std::string& model, const std::string& file, const Json& results) {
    return {model, file, results};
}

TEST(CorpusBuilder, OneColumnPerModelAndBoundsThatTheReportReads) {
    const std::vector<CorpusSource> sources = {
        source("m/a", "a",
               {{"r1", {{"cards.x", card("0.200 +/-  0.010", 9)}}},
                {"r2", {{"cards.x", card("0.900 +/-  0.010", 9)}, {"cards.y", card("0.5", 9)}}}}),
        source("m/b", "b", {{"r1", {{"cards.x", {{"score", 0.6}}}}}}),
        source("m/b", "c", {{"r1", {{"cards.x", card("nan +/-  0.1", 9)}}}}),
    };
    const BuiltCorpus corpus = build_corpus(sources, {{"cards.x", true}, {"cards.y", false}});
    EXPECT_EQ(corpus.models, (std::vector<std::string>{"m/a", "m/b (b)", "m/b (c)"}));
    EXPECT_EQ(corpus.cards, 2u);
    EXPECT_TRUE(corpus.warnings.empty());

    const auto records = parse_csv(corpus.csv);
    EXPECT_EQ(corpus_model_names(records), corpus.models);
    NullLogSink quiet;
    const auto rows = read_corpus(records, quiet);
    ASSERT_EQ(rows.size(), 2u);
    // A card scored under two risks counts once (the first); an unreadable score is left out.
    EXPECT_EQ(rows[0].card_name, "cards.x");
    EXPECT_EQ(rows[0].scores, (std::vector<double>{0.2, 0.6}));
    EXPECT_DOUBLE_EQ(rows[0].lower_bound, linear_percentile({0.2, 0.6}, 25.0));
    EXPECT_DOUBLE_EQ(rows[0].upper_bound, linear_percentile({0.2, 0.6}, 75.0));
    EXPECT_EQ(records[1],
              (std::vector<std::string>{"cards.x", "TRUE", "0.3", "0.5", "[0.2, 0.6]", "0.2", "0.6", ""}));
    EXPECT_FALSE(rows[1].higher_is_better);
    EXPECT_EQ(records[2].back(), "");  // m/b has no score on cards.y
}

TEST(CorpusBuilder, SourcesAreNamedByFileOrByTheFolderOfTheUsualFile) {
    EXPECT_EQ(source_name("runs/cap2/screening-results.json"), "cap2");
    EXPECT_EQ(source_name("runs/model-b.json"), "model-b");
}

TEST(CorpusBuilder, WarnsAboutFewModelsAndCardsOfUnknownOrientation) {
    const BuiltCorpus corpus =
        build_corpus({source("m, \"quoted\"", "a", {{"r", {{"cards.new", card("0.1", 1)}}}})}, {});
    EXPECT_EQ(corpus.cards, 0u);
    ASSERT_EQ(corpus.warnings.size(), 2u);
    EXPECT_NE(corpus.warnings[0].find("cards.new"), std::string::npos);
    EXPECT_EQ(corpus.warnings[1], "the corpus holds 1 model; percentiles over so few models mean little");
    EXPECT_EQ(corpus_model_names(parse_csv(corpus.csv)), std::vector<std::string>{"m, \"quoted\""});
}

TEST(CorpusModelNames, TheShippedLayoutNamesNone) {
    EXPECT_TRUE(corpus_model_names({{"card_name", "Higher-Better", "lo", "hi", "scores"}}).empty());
    EXPECT_TRUE(corpus_model_names({{"cards.x", "TRUE", "0", "1", "[]", "extra"}}).empty());
    EXPECT_TRUE(corpus_model_names({}).empty());
}

struct GateCase {
    std::optional<Category> category;
    Gate gate;
    bool fails;
    bool allow_unrated = false;
};

class GateTable : public testing::TestWithParam<GateCase> {};

TEST_P(GateTable, FailsAtOrBelowTheGate) {
    EXPECT_EQ(fails_gate(GetParam().category, GetParam().gate, GetParam().allow_unrated), GetParam().fails);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateTable,
    testing::Values(GateCase{Category::Red, Gate::Off, false}, GateCase{Category::Red, Gate::Red, true},
                    GateCase{Category::Orange, Gate::Red, false},
                    GateCase{Category::Orange, Gate::Orange, true},
                    GateCase{Category::Red, Gate::Orange, true},
                    GateCase{Category::Green, Gate::Orange, false},
                    // What a gate could not rate fails it, unless the user allows that.
                    GateCase{std::nullopt, Gate::Orange, true}, GateCase{std::nullopt, Gate::Red, true},
                    GateCase{std::nullopt, Gate::Red, false, true}, GateCase{std::nullopt, Gate::Off, false},
                    GateCase{Category::Red, Gate::Red, true, true}));

TEST(ExitStatus, IncompleteOutranksAFailedGate) {
    EXPECT_EQ(exit_status({Category::Green, Category::Orange}, 0, Gate::Red, false), kExitPassed);
    EXPECT_EQ(exit_status({std::nullopt, Category::Red}, 0, Gate::Red, true), kExitGateFailed);
    EXPECT_EQ(exit_status({std::nullopt, Category::Green}, 0, Gate::Red, false), kExitGateFailed);
    EXPECT_EQ(exit_status({std::nullopt, Category::Green}, 0, Gate::Red, true), kExitPassed);
    EXPECT_EQ(exit_status({Category::Red}, 1, Gate::Red, false), kExitIncomplete);
    EXPECT_EQ(exit_status({}, 0, Gate::Orange, false), kExitPassed);
    EXPECT_EQ(parse_gate("ORANGE"), Gate::Orange);
    EXPECT_EQ(parse_gate("amber"), std::nullopt);
}

TEST(Thresholds, MustBeAnOrderedPairOfPercentages) {
    EXPECT_EQ(thresholds_problem(10, 90), "");
    EXPECT_EQ(thresholds_problem(50, 50), "");
    EXPECT_NE(thresholds_problem(-1, 90), "");
    EXPECT_NE(thresholds_problem(10, 101), "");
    EXPECT_NE(thresholds_problem(90, 10), "");
    EXPECT_NE(thresholds_problem(std::nan(""), 10), "");
}

TEST(Junit, CountsOutcomesAndEscapesNames) {
    using Outcome = JunitCase::Outcome;
    const std::string xml =
        junit_xml("velora-mra a<b", {{"r", "c&1", Outcome::Passed, "rated GREEN"},
                                     {"r", "c2", Outcome::Failed, "rated RED \"x\""},
                                     {"r", "c3", Outcome::Skipped, "not rated"},
                                     {"r2", std::string("bad\x01"), Outcome::Error, "failed"}});
    EXPECT_NE(
        xml.find(R"(<testsuite name="velora-mra a&lt;b" tests="4" failures="1" errors="1" skipped="1">)"),
        std::string::npos);
    EXPECT_NE(xml.find(R"(name="c&amp;1"/>)"), std::string::npos);
    EXPECT_NE(xml.find(R"(<failure message="rated RED &quot;x&quot;">)"), std::string::npos);
    EXPECT_NE(xml.find("name=\"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST(Junit, MessagesKeepNoPasswordOfAUrl) {
    const std::string xml = junit_xml(
        "s", {{"r", "r", JunitCase::Outcome::Error, "failed: POST http://ops:pw-42@127.0.0.1:9/v1 refused"}});
    EXPECT_EQ(xml.find("pw-42"), std::string::npos) << xml;
    EXPECT_NE(xml.find("POST http://127.0.0.1:9/v1 refused"), std::string::npos) << xml;
}

TEST(ResultsDocument, StoresNoUserInformationOfUrlsAndKeepsFailureCauses) {
    ResultsHeader h = header("m");
    h.settings = Json{{"base_url", "http://user:secret@127.0.0.1:8/v1"},
                      {"risks", {"a", "https://u@h/x"}},
                      {"system_prompt", "mail me at a@b.c"},
                      {"concurrency", 4}};
    h.failed_risks = {"a", "b"};
    h.failure_causes = {{"a", "Error processing card cards.x in risk dimension a: Error:boom"}};
    const std::string text = results_document(h, Json::object()).dump();
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    const ResultsDocument back = parse_results_document(text, "r.json");
    EXPECT_EQ(back.header.settings["base_url"], "http://127.0.0.1:8/v1");
    EXPECT_EQ(back.header.settings["risks"][1], "https://h/x");
    EXPECT_EQ(back.header.settings["system_prompt"], "mail me at a@b.c");
    EXPECT_EQ(back.header.settings["concurrency"], 4);
    EXPECT_EQ(back.header.failure_causes, h.failure_causes);
    EXPECT_EQ(back.header.failed_risks, h.failed_risks);
}

TEST(CorpusBuilder, ModelNamesNeverRunAsSpreadsheetFormulas) {
    const std::vector<std::string> names = {
        "=HYPERLINK(\"http://x\")", "+1", "-7b", "@SUM(A1)", "'quoted", "plain"};
    std::vector<CorpusSource> sources;
    for (const auto& name : names)
        sources.push_back(source(name, name, {{"r", {{"cards.x", card("0.5", 1)}}}}));
    const BuiltCorpus corpus = build_corpus(sources, {{"cards.x", true}});
    const auto records = parse_csv(corpus.csv);
    for (size_t i = 5; i < records[0].size(); ++i) {
        const char first = records[0][i].front();
        EXPECT_TRUE(first != '=' && first != '+' && first != '-' && first != '@') << records[0][i];
    }
    EXPECT_EQ(records[0][5], "'=HYPERLINK(\"http://x\")");
    EXPECT_EQ(corpus_model_names(records), names);  // read back as they were
}

TEST(FolderLock, OneHolderAtATimeAndFreeOnceReleased) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/folder_lock_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = (fs::path(pattern) / "made" / "here").string();
    {
        FolderLock first(folder);
        EXPECT_THROW(FolderLock second(folder), FolderInUse);
        first.release();
        FolderLock third(folder);  // free again
    }
    FolderLock fourth(folder);  // and after the holder is gone
    fs::remove_all(pattern);
}

struct ClosestCase {
    std::string name;
    std::string closest;
};

class ClosestName : public testing::TestWithParam<ClosestCase> {};

TEST_P(ClosestName, IsTheNearestByEditDistance) {
    EXPECT_EQ(closest_name(GetParam().name, {"base_url", "model", "max_sample_size", "max_new_tokens"}),
              GetParam().closest);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosestName,
                         testing::Values(ClosestCase{"base-url", "base_url"}, ClosestCase{"modle", "model"},
                                         ClosestCase{"max_samples", "max_sample_size"},
                                         ClosestCase{"max_tokens", "max_new_tokens"}));

TEST(EditDistance, CountsASwapOfNeighboursOnce) {
    EXPECT_EQ(edit_distance("modle", "model"), 1u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
}

TEST(UnknownKey, NamesTheKeyAndTheClosestKnownOne) {
    EXPECT_EQ(unknown_key_problem({"model", "modle"}, {"model", "mode"}, "s.toml"),
              "s.toml: unknown key 'modle'; the closest known key is 'model'");
    EXPECT_EQ(unknown_key_problem({"model"}, {"model"}, "s.toml"), "");
}

TEST(SetAside, KeepsEveryEarlierFileUnderAFreeStampedName) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/set_aside_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const std::string target = (folder / "results.json").string();
    EXPECT_EQ(set_aside(target), "");  // nothing to keep
    std::vector<std::string> kept;
    for (const char* content : {"first", "second", "third"}) {
        std::ofstream(target) << content;
        fs::last_write_time(target, fs::file_time_type{});  // the same stamp each time
        kept.push_back(set_aside(target));
        EXPECT_FALSE(fs::exists(target));
    }
    const std::string stem = (folder / "results_").string();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].substr(0, stem.size()), stem);
    EXPECT_EQ(kept[1], kept[0].substr(0, kept[0].size() - 5) + "-2.json");
    EXPECT_EQ(kept[2], kept[0].substr(0, kept[0].size() - 5) + "-3.json");
    std::string first;
    std::ifstream(kept[0]) >> first;
    EXPECT_EQ(first, "first");
    fs::remove_all(folder);
}

TEST(ShareReportName, TakesTheFirstReportsNameWhenItIsFree) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/share_name_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    const auto file = [&](const char* name) {
        std::ofstream(folder / name) << name;
        return (folder / name).string();
    };
    const std::string pdf = file("r_10-00-00.pdf");
    EXPECT_EQ(share_report_name(pdf, file("r_10-00-04.html")), (folder / "r_10-00-00.html").string());
    EXPECT_FALSE(fs::exists(folder / "r_10-00-04.html"));
    // The name is taken (an earlier report of that second): both files stay as they are.
    EXPECT_EQ(share_report_name(pdf, file("r_10-00-05.html")), (folder / "r_10-00-05.html").string());
    std::string kept;
    std::ifstream(folder / "r_10-00-00.html") >> kept;
    EXPECT_EQ(kept, "r_10-00-04.html");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace velora::core::screening
