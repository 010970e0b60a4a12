// Polling that costs nothing while nobody looks: a forgotten tab asks the router nothing (each
// connection refresh can make the router look up its public address and probe the node).

// Calls fn every `ms` while the document is visible, and once at once when it becomes visible
// again after being hidden. `doc` is the page's document (an EventTarget with `hidden`).
// Returns a function that ends the polling.
export function everyWhileVisible(fn, ms, doc) {
  const timer = setInterval(() => {
    if (!doc.hidden) fn();
  }, ms);
  let wasHidden = doc.hidden;
  const onChange = () => {
    if (doc.hidden) {
      wasHidden = true;
    } else if (wasHidden) {
      wasHidden = false;
      fn();
    }
  };
  doc.addEventListener("visibilitychange", onChange);
  return () => {
    clearInterval(timer);
    doc.removeEventListener("visibilitychange", onChange);
  };
}
