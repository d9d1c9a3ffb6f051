// Scheduling of background page compression from the application: without
// the layout pack's interpreter nothing happens.
#include <gtest/gtest.h>

#include <filesystem>

#include "pdf/page_artifact_compression.h"
#include "pdf/page_state.h"
#include "support/app_harness.h"
#include "support/pdf_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrin_pdf;
using namespace kestrin_pdf::page_artifact_compression;
using page_state::PdfPageTranslationState;
using kestrin_test::PdfSpec;

TEST(PageCompressionScheduling, NothingHappensWithoutThePacksInterpreter) {
  // Without the pack's interpreter nothing happens and nothing is written.
  kestrin_test::AppHarness h;
  const fs::path job_dir = h.jobs_root() / "job-1";
  PdfPageTranslationState state;
  state.target_lang = "en";
  kestrin_test::write_pdf(job_dir / "translated-pages/en/page-0001.pdf", PdfSpec{});
  page_state::upsert_pdf_page_with_run(state, 1, "translated", "translated-pages/en/page-0001.pdf",
                                       std::nullopt, std::nullopt);
  ASSERT_TRUE(page_state::write_pdf_page_translation_state(job_dir, state));
  schedule_background_compression(h.app, "job-1", "en", 1, std::nullopt);
  EXPECT_FALSE(fs::exists(job_dir / "diagnostics"));
  EXPECT_TRUE(try_register_compression_task(compression_key("job-1", "en")));
  unregister_compression_task(compression_key("job-1", "en"));
}

}  // namespace
