// Stand-in for the service's mini-app tool module. Each run is reported to the
// fake service (POST /__test/miniapp-ran) before it answers, so a test can
// count how often a call really ran. Inputs steer it:
//   {fail: text}          fails with that message
//   anything else         answers {echo: input, owner}
export async function executeMiniappTool(call, context) {
  await fetch('/__test/miniapp-ran', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ callId: call.callId, owner: context.owner, token: context.token, active: context.active() }),
  });
  const input = call.input || {};
  if (input.fail) throw new Error(input.fail);
  return { echo: input, owner: context.owner };
}
