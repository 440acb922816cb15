// Opens the shell's native dialogs as the launcher's page does; the probe answers each one as a
// player would, and the page reports what its calls resolved with.
const api = window.__SHELL__;
const results = {};
// The dialog's call goes first, so the dialog is up before the probe looks for it.
const answered = async (dialog, answer) => (await Promise.all([dialog, api.invoke('answer-dialog', answer)]))[0];

try {
  const { scene, start, chosen } = await api.invoke('scene');
  if (scene === 'ask') {
    const ask = () => api.dialog.ask('Remove the game files from this computer? Saved settings are kept.', {
      title: 'Uninstall corbelwick', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'Keep game_files',
    });
    results.ok = await answered(ask(), { with: 'ok' });
    results.cancel = await answered(ask(), { with: 'cancel' });
    results.close = await answered(ask(), { with: 'close' });
  } else {
    const pick = () => api.dialog.open({ title: 'Install corbelwick in', defaultPath: start, directory: true });
    results.choose = await answered(pick(), { with: 'choose', path: chosen });
    results.cancel = await answered(pick(), { with: 'cancel' });
    results.close = await answered(pick(), { with: 'close' });
  }
} catch (e) {
  results.error = String(e);
}
await api.invoke('report', results);
