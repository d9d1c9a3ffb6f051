// The records the back end answers with, as the interface reads them. Every
// record comes from the back end's declaration (bindings.generated.ts).
export type * from "./bindings.generated";

// The layout pack's status; `pdfRunActive` (in the application's answer) says
// that a PDF translation runs, during which the pack cannot be installed or
// re-installed.
export type Pdf2zhStatus = import("./bindings.generated").Pdf2zhPackStatus;
