/*
 * Turns an error's kind into the sentence shown to the user and the code that callers decide by.
 */
#include "pdf/pdf_error.h"

namespace kestrin_pdf {

std::string PdfError::user_message() const {
  switch (kind_) {
    case Kind::Read:
      return "无法读取 PDF 文件：" + detail_;
    case Kind::Parse:
      return "PDF 文件解析失败：" + detail_;
    case Kind::Encrypted:
      return "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。";
    case Kind::NoExtractableText:
      return "这份 PDF 看起来是扫描件或纯图片，没有可提取的文字。Kestrin 当前版本暂不做 OCR。";
    case Kind::LimitExceeded:
      return "PDF 超过当前版本的处理上限：" + detail_;
    case Kind::RuntimeNotReady:
      return "PDF 翻译运行时未就绪：" + detail_;
    case Kind::GenerationFailed:
      return "PDF 译文生成失败：" + detail_;
    case Kind::Cancelled:
      return "PDF 翻译已取消。";
  }
  // Reached only by a value outside the enumeration, which reads as a generation failure.
  return "PDF 译文生成失败：" + detail_;
}

kestrin_common::ErrorCode PdfError::code() const {
  using kestrin_common::ErrorCode;
  // A code given at creation wins over the kind: a `RuntimeNotReady` error made with
  // `PackNeedsUpdate` returns `PackNeedsUpdate`.
  if (code_) return *code_;
  switch (kind_) {
    case Kind::Parse:
    case Kind::Encrypted:
    case Kind::NoExtractableText:
      return ErrorCode::InvalidInput;
    case Kind::LimitExceeded:
      return ErrorCode::LimitExceeded;
    case Kind::RuntimeNotReady:
      return ErrorCode::RuntimeNotReady;
    case Kind::Cancelled:
      return ErrorCode::Cancelled;
    // These two kinds share one code, so a caller that must tell them apart, or detect a lost
    // worker, has to ask `kind()` or `worker_lost()`.
    case Kind::Read:
    case Kind::GenerationFailed:
      return ErrorCode::Internal;
  }
  return ErrorCode::Internal;
}

}  // namespace kestrin_pdf
