// Backend records for the page's tests and screenshots, shaped as the launcher's commands answer.
export const installed = {
  buildId: '2026.12.01-b41', channel: 'stable', installedAt: '2026-12-01T18:20:00Z', files: 18_204, bytes: 41_873_112_064,
};

export function status(overrides = {}) {
  return {
    installDir: 'C:\\Games\\corbelwick', defaultInstallDir: 'C:\\Games\\corbelwick', channel: 'stable',
    store: 'https://store.example/ue5', storeIsDefault: true, installed, installedError: null,
    busy: null, playing: false, launcherVersion: '0.2.1', launcherNotice: null, platform: 'win-x64',
    freeBytes: 412_448_000_000, trustedKeys: 1,
    savedDir: 'C:\\Users\\player\\AppData\\Local\\CorbelwickGame\\Saved', ...overrides,
  };
}

export const upToDate = {
  buildId: '2026.12.01-b41', seq: 41, publishedAt: '2026-12-01T12:00:00Z', notes: null, upToDate: true,
  installedBuild: '2026.12.01-b41', totalBytes: 41_873_112_064, downloadBytes: 0, downloadChunks: 0,
  stageBytes: 0, stageFiles: 0, reuseBytes: 41_873_112_064, needBytes: 0, channelFallback: false,
};

export const newer = {
  ...upToDate, buildId: '2026.12.14-b42', seq: 42, publishedAt: '2026-12-14T09:30:00Z', upToDate: false,
  notes: 'New career events at Kestrel Downs.\nPutting greens read slope more clearly.\nFixed a stutter when the replay camera cuts.',
  downloadBytes: 3_412_000_000, downloadChunks: 1_873, stageBytes: 5_980_000_000, stageFiles: 412,
  reuseBytes: 38_461_000_000, needBytes: 9_390_000_000,
};

const screen = (index, id, name, primary, size, workArea, fullscreenSizes, windowSizes) =>
  ({ id, index, name, size, workArea, primary, fullscreenSizes, windowSizes });

export const display = {
  screens: [
    screen(0, 'MONITOR\\DEL41A8\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001', 'DELL U2723QE', true,
      [2560, 1440], [2560, 1392], [[2560, 1440], [1920, 1080], [1600, 900], [1280, 720]],
      [[1920, 1080], [1600, 900], [1440, 900], [1366, 768], [1280, 800], [1280, 720]]),
    screen(1, 'MONITOR\\GSM5B7F\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0002', 'LG ULTRAGEAR', false,
      [1920, 1080], [1920, 1040], [[1920, 1080], [1600, 900], [1280, 720]],
      [[1600, 900], [1440, 900], [1366, 768], [1280, 800], [1280, 720]]),
  ],
  current: { screenId: 'MONITOR\\DEL41A8\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001', screenIndex: 0,
    mode: 'borderless', size: [2560, 1440] },
  source: 'saved',
};

// The answers of a launcher with a current build installed.
export function answers(overrides = {}) {
  return {
    status: { value: status() },
    check_update: { value: upToDate },
    display_status: { value: display },
    launcher_update_check: { value: null },
    start_job: { value: null },
    stop_job: { value: null },
    launch_game: { value: null },
    set_channel: { value: null },
    set_install_dir: { value: null },
    set_display: { value: null },
    launcher_update_install: { error: 'the update feed could not be read' },
    'dialog:open': { value: null },
    'dialog:ask': { value: false },
    ...overrides,
  };
}
