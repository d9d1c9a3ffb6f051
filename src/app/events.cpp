/*
 * Collects the event constants declared across the application, PDF, jobs and managed-install code
 * into one list, pairing each name with a callback that renders its payload type.
 */
#include "app/events.h"

#include "app/dialog_events.h"
#include "app/file_drop.h"
#include "app/lifecycle.h"
#include "app/onboarding.h"
#include "app/shell_functions.h"
#include "app/window_events.h"
#include "kestrin_jobs/pdf_page_commit.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_vesk/install_registry.h"
#include "pdf/progress.h"

namespace kestrin_app {

// Builds a new vector on each call, and no type is rendered until a caller runs an entry's
// callback with its records. The payload type comes from the constant itself, so a changed payload
// needs no edit here.
std::vector<EventShape> event_table() {
  return {
      event_shape(kMenuEvent),
      event_shape(onboarding::kOnboardingCompletedEvent),
      event_shape(kWindowDragDropEvent),
      event_shape(kWindowResizedEvent),
      event_shape(kUpdaterProgressEvent),
      event_shape(managed_vesk::install::kProgressEvent),
      event_shape(managed_pdf2zh::install::kProgressEvent),
      event_shape(managed_pdf2zh::worker::kWorkerStatusEvent),
      event_shape(managed_pdf2zh::worker::kPrepareCacheStatusEvent),
      event_shape(kestrin_pdf::pdf2zh_invoke::kProgressEvent),
      event_shape(kestrin_jobs::kPdfPageProgressEvent),
      event_shape(kDialogOpenedEvent),
      event_shape(kDialogClosedEvent),
  };
}

}  // namespace kestrin_app
