export function OverlayApp() {
  return <div className="overlay-root" />;
}
