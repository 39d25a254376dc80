// A classic worker script, as the interface's bundler writes its request worker: fetches what it is asked.
self.onmessage = async ({ data }) => {
  const response = await fetch(data);
  self.postMessage([self.location.href, response.status, await response.text()]);
};
