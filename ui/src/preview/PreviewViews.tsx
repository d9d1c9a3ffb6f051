import { useParams } from "react-router-dom";

// The preview routes' frames; the preview views take these places.
export function TranslationPreview() {
  const { jobId, translationFileId } = useParams();
  return <section className="p-6 text-sm" data-testid="translation-preview">{jobId} · {translationFileId}</section>;
}

export function SourcePreview() {
  const { jobId, sourceFileId } = useParams();
  return <section className="p-6 text-sm" data-testid="source-preview">{jobId} · {sourceFileId}</section>;
}
