// Notices and settings the flows seed the fake bridge with.

export const seededNotices = (NOW = Date.now()) => [
  { id: 41, app: 'corra', title: 'Ms Park replied', body: 'See you in room 12 at ten.', at: NOW - 30_000, read: false },
  { id: 40, app: 'belvi', title: 'Quiz graded: Fractions', body: 'You scored 18 out of 20.', at: NOW - 12 * 60_000, read: false },
  { id: 39, app: 'dessa', title: 'Biology lesson starts soon', body: '', at: NOW - 3 * 3_600_000, read: true },
  { id: 38, app: 'alvik', title: 'Timetable changed for Friday', body: 'Period 3 moves to the gym because of the sports day rehearsal; bring your kit and a water bottle.', at: NOW - 3 * 86_400_000, read: true },
];
export const SEEDED_SUMMARY = {
  unread: { corra: 1, belvi: 3 },
  badges: { corra: -1, dessa: 150 },
  total: 4,
};

export const seededRecent = (NOW = Date.now()) => [
  { key: 'belvi', path: '/courses/algebra-2', title: 'Algebra 2 · Unit 4 — Quadratic functions', at: NOW - 60_000 },
  { key: 'corra', path: '/inbox/thread/882', title: 'Science fair team', at: NOW - 3_600_000 },
  { key: 'alvik', path: '/news/2024/sports-day', title: '', at: NOW - 7_200_000 },
];
