import { HashRouter, Route, Routes } from "react-router-dom";
import { ConnectionBanner } from "../components/ConnectionBanner";
import { FileChooserHost } from "../components/FileChooser";
import { OnboardingWizard } from "../onboarding/OnboardingWizard";
import { SourcePreview, TranslationPreview } from "../preview/PreviewViews";
import { SettingsPage } from "../settings/SettingsPage";
import { WorkspaceView } from "../workspace/WorkspaceView";
import { MainLayout } from "./MainLayout";

// The window label decides, once per page load, between the wizard and the
// main interface.
export function App({ windowLabel }: { windowLabel: string }) {
  if (windowLabel === "onboarding") {
    return (
      <>
        <OnboardingWizard />
        <FileChooserHost />
        <ConnectionBanner />
      </>
    );
  }
  return (
    <HashRouter>
      <FileChooserHost />
      <ConnectionBanner />
      <Routes>
        <Route path="/" element={<MainLayout />}>
          <Route index element={<WorkspaceView />} />
          <Route path="settings" element={<SettingsPage />} />
        </Route>
        <Route path="/preview/:jobId/translations/:translationFileId" element={<TranslationPreview />} />
        <Route path="/preview/:jobId/sources/:sourceFileId" element={<SourcePreview />} />
      </Routes>
    </HashRouter>
  );
}
