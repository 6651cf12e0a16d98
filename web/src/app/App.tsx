export function App() {
  return (
    <main className="flex h-screen items-center justify-center" data-testid="app-root">
      Orvel
    </main>
  );
}
