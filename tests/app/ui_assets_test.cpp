/*
 * Checks the lookup of the web page's embedded files and the HTTP rules that go with serving them.
 * find_asset() takes a request path and gives the decompressed body with its content type, while
 * embedded_assets() lists what is stored, so the two are compared entry by entry. The remaining
 * tests cover the helper decisions a server makes per request: content type, security policy,
 * accepted encodings and which paths count as hashed.
 */
#include <gtest/gtest.h>

#include "app/ui/ui_assets.h"

namespace kestrin_app::ui {
namespace {

TEST(UiAssetsTest, ServesTheEntryPageWithItsScriptAndStylesheet) {
  auto index = find_asset("/");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->is_html);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(index->body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(find_asset("/index.html")->body, index->body);

  // Every file the page names is in the table and decompresses whole.
  std::size_t scripts = 0;
  std::size_t styles = 0;
  for (const auto& asset : embedded_assets()) {
    auto served = find_asset(asset.path);
    ASSERT_TRUE(served) << asset.path;
    // raw_size is the length before compression, so a body cut short while decompressing fails
    // here.
    EXPECT_EQ(served->body.size(), asset.raw_size) << asset.path;
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(".js")) ++scripts;
    if (asset.path.starts_with("/assets/index-") && asset.path.ends_with(".css")) ++styles;
    if (asset.path.starts_with("/assets/")) {
      // Dropping the leading slash gives the relative form the page uses: "/assets/index-x.js" is
      // looked for as "./assets/index-x.js". A script or stylesheet under /assets/ that the page
      // does not mention is thus a failure.
      const auto name = asset.path.substr(1);
      if (asset.path.ends_with(".js") || asset.path.ends_with(".css")) {
        EXPECT_NE(index->body.find(std::string("./") + std::string(name)), std::string::npos)
            << name;
      }
    }
  }
  // Exactly one of each, so entry files of two different builds cannot sit in the table together.
  EXPECT_EQ(scripts, 1u);
  EXPECT_EQ(styles, 1u);
}

TEST(UiAssetsTest, UnknownPathsAreNotFound) {
  // Lookup is exact: case, a missing leading slash, an added trailing slash and a ".." segment
  // each make the path unknown, and a folder is not an entry.
  for (const char* path : {"/missing.js", "/assets/", "/assets", "/../index.html", "index.html",
                           "/index.html/", "/INDEX.HTML"}) {
    EXPECT_FALSE(find_asset(path)) << path;
  }
}

TEST(UiAssetsTest, PercentEncodedPathsAreDecoded) {
  // %2E is "." and %69 is "i", so both spell /icon.png. The last path ends in an escape without
  // its two hex digits and finds nothing.
  EXPECT_TRUE(find_asset("/icon%2Epng"));
  EXPECT_TRUE(find_asset("/%69con.png"));
  EXPECT_FALSE(find_asset("/icon.png%"));
}

TEST(UiAssetsTest, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.js", "text/javascript; charset=utf-8"}, {"/a.css", "text/css; charset=utf-8"},
      {"/a.woff2", "font/woff2"},                   {"/a.woff", "font/woff"},
      {"/Group 22.png", "image/png"},               {"/cmaps/LICENSE", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(UiAssetsTest, PolicyKeepsScriptsToTheApplicationsOwnFiles) {
  const std::string& policy = content_security_policy();
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' blob:; "));
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("script-src 'self' blob: 'unsafe-inline'"), std::string::npos);
}

TEST(UiAssetsTest, AcceptEncodingAdmitsACodingUnlessItsWeightIsZero) {
  // Names and the q parameter are matched without regard to case, and the whole name must match,
  // so "brotli" does not count as "br". A weight of 0.000 refuses while 0.001 admits. An empty
  // header and "*" do not admit br.
  const std::pair<const char*, bool> cases[] = {
      {"gzip, deflate, br", true},  {"br", true},           {"BR;q=0.5", true},
      {"gzip, br;q=0", false},      {"br; q=0.000", false}, {"br;q=0.001", true},
      {"gzip, deflate", false},     {"", false},            {"*", false},
      {"brotli, gzip", false},      {" br ,gzip", true},    {"identity;q=1, br;Q=1", true},
  };
  for (const auto& [header, admitted] : cases) {
    EXPECT_EQ(accepts_encoding(header, "br"), admitted) << header;
  }
}

TEST(UiAssetsTest, OnlyTheBuildsHashedFilesCountAsUnchanging) {
  EXPECT_TRUE(is_hashed_asset("/assets/index-abc123.js"));
  EXPECT_FALSE(is_hashed_asset("/index.html"));
  EXPECT_FALSE(is_hashed_asset("/"));
  EXPECT_FALSE(is_hashed_asset("/icon.png"));
  // The slash after "assets" is part of the match; a bare prefix test on "/assets" would accept
  // this path.
  EXPECT_FALSE(is_hashed_asset("/assetsx/a.js"));
}

}  // namespace
}  // namespace kestrin_app::ui
