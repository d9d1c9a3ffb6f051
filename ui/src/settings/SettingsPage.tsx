// The settings page frame; its panels take this place.
export function SettingsPage() {
  return (
    <section className="kestrin-settings-page p-6" data-testid="settings-page">
      <h2 className="text-lg font-semibold">设置</h2>
    </section>
  );
}
