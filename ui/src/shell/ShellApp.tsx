export function ShellApp() {
  return <div className="boot" />;
}
