package main

import (
	"errors"
	"fmt"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"reflect"
	"sync"
)

// Handler is the scanner-like test service the C++ client calls.
type Handler struct{}

func (Handler) VolumeStateHandler(req VolumeOfflineReq, reply *bool) error {
	*reply = req.Online && req.Volume != ""
	return nil
}

func (Handler) Echo(job Lmq2AgentJob, reply *Lmq2AgentJob) error {
	*reply = job
	return nil
}

func (Handler) Fail(s string, reply *bool) error { return errors.New("failed: " + s) }

func rpcServer() {
	srv := rpc.NewServer()
	if err := srv.RegisterName("Handler", Handler{}); err != nil {
		fail("%v", err)
	}
	mux := http.NewServeMux()
	mux.Handle(rpc.DefaultRPCPath, srv)
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("%v", err)
	}
	fmt.Println(l.Addr().String())
	go http.Serve(l, mux)
	buf := make([]byte, 1)
	os.Stdin.Read(buf) // until the test closes our input
}

func check(cond bool, format string, args ...interface{}) {
	if !cond {
		fail(format, args...)
	}
}

// rpcClient calls every method of the job-control table on a C++ server whose test
// methods answer as described in rpc_test.cpp.
func rpcClient(addr string) {
	c, err := rpc.DialHTTPPath("tcp", addr, "/_goRPC_")
	check(err == nil, "dial: %v", err)
	defer c.Close()

	var resp RPCResp
	err = c.Call("Handler.RunPolicyHandler", job(), &resp)
	check(err == nil && reflect.DeepEqual(resp, RPCResp{HttpRespCode: 200, JsonBytes: []byte("vol1/nightly")}),
		"RunPolicyHandler: %v %#v", err, resp)

	resp = RPCResp{}
	err = c.Call("Handler.Collector", "/vol/x", &resp)
	check(err == nil && string(resp.JsonBytes) == "/vol/x", "Collector: %v %#v", err, resp)

	resp = RPCResp{}
	err = c.Call("Handler.Collector", "", &resp)
	check(err == nil && resp.Err && resp.HttpRespCode == 400 && resp.HttpErrorMessage == "Internal Server Error",
		"Collector empty: %v %#v", err, resp)

	var ok bool
	err = c.Call("Handler.StopRunHandler", StopInfo{RunID: 9}, &ok)
	check(err == nil && ok, "StopRunHandler: %v %v", err, ok)

	resp = RPCResp{}
	err = c.Call("Handler.RunStatusHandler", RunInfo{RunID: 9, Instance: 2}, &resp)
	check(err == nil && string(resp.JsonBytes) == `{"runId":9,"status":"i2"}`, "RunStatusHandler: %v %#v", err, resp)

	ok = true
	err = c.Call("Handler.CBVAttributeRemoveHandler", CBVRemove{Volume: "v"}, &ok)
	check(err == nil && !ok, "CBVAttributeRemoveHandler: %v %v", err, ok)

	resp = RPCResp{}
	cfg := AgtKivInfo{Agi: AgtGlobalInfo{Version: 1}, Asi: AgtSpecInfo{GatewayServers: []string{"g1", "g2"}, LogLvl: "Info"}}
	err = c.Call("Handler.UpdateAgentConfig", cfg, &resp)
	check(err == nil && string(resp.JsonBytes) == "g1,g2 Info", "UpdateAgentConfig: %v %#v", err, resp)

	resp = RPCResp{}
	err = c.Call("Handler.ListVolumeHandler", Kiv2AgentListVolumeRequestT{AgentName: "a", PXTPair: true}, &resp)
	check(err == nil && string(resp.JsonBytes) == "a true", "ListVolumeHandler: %v %#v", err, resp)

	resp = RPCResp{}
	err = c.Call("Handler.TierHandler", Kiv2AgentTierOperationReqT{Primary: "p", Secondary: "s", IsDelete: true}, &resp)
	check(err == nil && string(resp.JsonBytes) == "p s true", "TierHandler: %v %#v", err, resp)

	fs := FileStatusRequestT{FileId: "F", Metadata: map[string]interface{}{"size": 12.5, "sub": map[string]interface{}{"ok": true}},
		ChunkInfos: []ChunkInfoArr{{"c1", 4096, "h"}}}
	for _, m := range []string{"Handler.FileStatusHandler", "Handler.FileStatusHandlerV2"} {
		resp = RPCResp{}
		err = c.Call(m, fs, &resp)
		check(err == nil && string(resp.JsonBytes) == "F 12.5 true c1@4096", "%s: %v %#v", m, err, resp)
	}

	resp = RPCResp{}
	err = c.Call("Handler.PXTToKIVMigrationHandler", PXTToKIVMigrationRequestT{PrimaryVolume: "p", RunID: 5}, &resp)
	check(err == nil && string(resp.JsonBytes) == "p 5", "PXTToKIVMigrationHandler: %v %#v", err, resp)

	// An unknown method fails with net/rpc's text and the connection stays usable.
	err = c.Call("Handler.NoSuchMethod", StopInfo{}, &ok)
	check(err != nil && err.Error() == "rpc: can't find method Handler.NoSuchMethod", "unknown method: %v", err)
	err = c.Call("Nobody.Method", StopInfo{}, &ok)
	check(err != nil && err.Error() == "rpc: can't find service Nobody.Method", "unknown service: %v", err)
	err = c.Call("Handler.Failing", StopInfo{RunID: 1}, &ok)
	check(err != nil && err.Error() == "failing on purpose", "method error: %v", err)
	ok = false
	err = c.Call("Handler.StopRunHandler", StopInfo{RunID: 10}, &ok)
	check(err == nil && ok, "call after errors: %v %v", err, ok)

	// Many calls in flight at once, answered out of order, matched by Seq.
	var wg sync.WaitGroup
	errs := make(chan error, 200)
	for i := 0; i < 200; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			var r RPCResp
			want := fmt.Sprintf(`{"runId":%d,"status":"i%d"}`, i, i%5)
			if err := c.Call("Handler.RunStatusHandler", RunInfo{RunID: uint64(i), Instance: uint32(i % 5)}, &r); err != nil {
				errs <- err
			} else if string(r.JsonBytes) != want {
				errs <- fmt.Errorf("call %d: got %q", i, r.JsonBytes)
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail("concurrent: %v", err)
	}
	fmt.Println("ok")
}

// rpcStop makes one call, Handler.StopRunHandler, and prints its reply.
func rpcStop(addr string) {
	c, err := rpc.DialHTTPPath("tcp", addr, "/_goRPC_")
	check(err == nil, "dial: %v", err)
	defer c.Close()
	var ok bool
	err = c.Call("Handler.StopRunHandler", StopInfo{RunID: 1}, &ok)
	check(err == nil, "StopRunHandler: %v", err)
	fmt.Println(ok)
}
