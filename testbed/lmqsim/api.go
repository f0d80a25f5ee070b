package main

import (
	"bytes"
	"encoding/json"
	"net/http"
	"strings"
)

// reply is what a service answers.
type reply struct {
	status  int
	body    []byte
	headers map[string]string
}

func jsonReply(v interface{}) reply {
	b, err := json.Marshal(v)
	if err != nil {
		return textReply(http.StatusInternalServerError, err.Error())
	}
	return reply{status: http.StatusOK, body: b, headers: map[string]string{"Content-Type": "application/json"}}
}

func textReply(status int, text string) reply {
	return reply{status: status, body: []byte(text + "\n"), headers: map[string]string{"Content-Type": "text/plain; charset=utf-8"}}
}

func okReply() reply { return reply{status: http.StatusOK} }

// decode reads a JSON body strictly enough to catch a malformed request.
func decode(body []byte, v interface{}) error {
	d := json.NewDecoder(bytes.NewReader(body))
	return d.Decode(v)
}

type service func(s *Server, r *http.Request, body []byte) reply

// services maps each path under /api/v1/ to its service.
var services = map[string]service{
	"auth/srv/gettoken":     (*Server).getToken,
	"auth/srv/refauthtkn":   (*Server).refAuthToken,
	"auth/srv/refreftkn":    (*Server).refRefToken,
	"config/srv/getagtconf": (*Server).getAgentConfig,

	"policy/agents/register":                        (*Server).notice,
	"policy/jobs/agent_update_job_status":           (*Server).notice,
	"policy/jobs/agent_update_pxt_migration_status": (*Server).notice,
	"policy/pxttiers/agent_update_pxt_tier":         (*Server).notice,
	"policy/ttl/update_ttl_info":                    (*Server).notice,

	"objects/upload_chunk":           (*Server).uploadChunk,
	"objects/upload_chunk/commit_db": (*Server).commitDB,
	"objects/upload_chunk/commit_es": (*Server).commitES,
	"objects/upload_chunk/commit":    (*Server).commitLegacy,
	"objects/put_metadata":           (*Server).putMetadata,
	"objects/delete":                 (*Server).deleteFile,
	"objects/delete_chunk_immediate": (*Server).deleteChunks,
	"objects/download_chunk":         (*Server).downloadChunk,
	"objects/get_chunkinfo":          (*Server).getChunkInfo,

	"metadata/getispxtprocessed": (*Server).getIsPXTProcessed,
	"metadata/setispxtprocessed": (*Server).setIsPXTProcessed,
	"metadata/getfilepath":       (*Server).getFilePath,
	"metadata/updatemetadatapxt": (*Server).updateMetadataPXT,
}

// Paths that carry no access token: the token requests and the configuration fetch.
func tokenFree(name string) bool {
	return strings.HasPrefix(name, "auth/") || strings.HasPrefix(name, "config/")
}

// --- tokens ---

type srvCredentials struct {
	UID  string `json:"uid"`
	Name string `json:"name"`
	Fdn  string `json:"fdn"`
}

type tokenResponse struct {
	UID       string `json:"uid"`
	RefToken  string `json:"reftoken"`
	AuthToken string `json:"authtoken"`
}

type refTokens struct {
	RefToken  string `json:"reftoken"`
	AuthToken string `json:"authtoken"`
}

func (s *Server) getToken(r *http.Request, body []byte) reply {
	var c srvCredentials
	if err := decode(body, &c); err != nil {
		return textReply(http.StatusBadRequest, "bad login body: "+err.Error())
	}
	if c.Name == "" {
		return textReply(http.StatusBadRequest, "login without a name")
	}
	return jsonReply(tokenResponse{UID: c.Name, RefToken: s.tokens.Issue("ref", c.Name), AuthToken: s.tokens.Issue("auth", c.Name)})
}

func (s *Server) checkRefresh(r *http.Request, body []byte) (refTokens, *reply) {
	var t refTokens
	if err := decode(body, &t); err != nil {
		rep := textReply(http.StatusBadRequest, "bad refresh body: "+err.Error())
		return t, &rep
	}
	if err := s.tokens.Check(r.Header.Get("Authorization"), "ref"); err != nil {
		rep := textReply(http.StatusUnauthorized, "refresh token: "+err.Error())
		return t, &rep
	}
	if t.RefToken != r.Header.Get("Authorization") {
		rep := textReply(http.StatusBadRequest, "body and header carry different refresh tokens")
		return t, &rep
	}
	return t, nil
}

func (s *Server) refAuthToken(r *http.Request, body []byte) reply {
	t, bad := s.checkRefresh(r, body)
	if bad != nil {
		return *bad
	}
	return jsonReply(refTokens{RefToken: t.RefToken, AuthToken: s.tokens.Issue("auth", "refreshed")})
}

func (s *Server) refRefToken(r *http.Request, body []byte) reply {
	t, bad := s.checkRefresh(r, body)
	if bad != nil {
		return *bad
	}
	return jsonReply(refTokens{RefToken: s.tokens.Issue("ref", "refreshed"), AuthToken: t.AuthToken})
}

// --- configuration ---

func (s *Server) getAgentConfig(r *http.Request, body []byte) reply {
	var req struct {
		Fdn string `json:"fdn"`
	}
	if err := decode(body, &req); err != nil {
		return textReply(http.StatusBadRequest, "bad configuration request: "+err.Error())
	}
	return reply{status: http.StatusOK, body: s.agentConfig(req.Fdn), headers: map[string]string{"Content-Type": "application/json"}}
}

// --- notices: registration, job, flip, tier and move-on-modify reports ---

func (s *Server) notice(r *http.Request, body []byte) reply {
	var v map[string]interface{}
	if err := decode(body, &v); err != nil {
		return textReply(http.StatusBadRequest, "bad notice body: "+err.Error())
	}
	s.store.AddNotice(strings.TrimPrefix(r.URL.Path, apiPrefix), body)
	return okReply()
}

// --- chunks ---

type uploadArg struct {
	RunID    uint64 `json:"runid"`
	TierID   uint32 `json:"tierid"`
	CheckSum string `json:"checksum"`
}

func (s *Server) uploadChunk(r *http.Request, body []byte) reply {
	var arg uploadArg
	if err := json.Unmarshal([]byte(r.Header.Get("LMQ-Arg")), &arg); err != nil {
		return textReply(http.StatusBadRequest, "bad LMQ-Arg: "+err.Error())
	}
	got := md5Base64(body)
	if got != arg.CheckSum {
		return textReply(http.StatusBadRequest, "checksum mismatch: body has "+got+", LMQ-Arg says "+arg.CheckSum)
	}
	c := s.store.PutChunk(arg.RunID, arg.TierID, body, got)
	return jsonReply(map[string]string{"chunkid": c.ID})
}

func (s *Server) downloadChunk(r *http.Request, body []byte) reply {
	var arg struct {
		ChunkID string `json:"chunkid"`
	}
	if err := json.Unmarshal([]byte(r.Header.Get("LMQ-Arg")), &arg); err != nil {
		return textReply(http.StatusBadRequest, "bad LMQ-Arg: "+err.Error())
	}
	c, ok := s.store.GetChunk(arg.ChunkID)
	if !ok {
		return textReply(http.StatusNotFound, "no chunk "+arg.ChunkID)
	}
	sum, _ := json.Marshal(map[string]string{"checksum": sha256Hex(c.Data())})
	return reply{status: http.StatusOK, body: c.Data(),
		headers: map[string]string{"Content-Type": "application/octet-stream", "LMQ-Arg": string(sum)}}
}

type chunkIDs struct {
	RunID    uint64 `json:"runid"`
	ChunkIDs []struct {
		ChunkID string `json:"chunkid"`
	} `json:"chunkids"`
}

func (s *Server) deleteChunks(r *http.Request, body []byte) reply {
	var req chunkIDs
	if err := decode(body, &req); err != nil {
		return textReply(http.StatusBadRequest, "bad delete body: "+err.Error())
	}
	ids := make([]string, 0, len(req.ChunkIDs))
	for _, c := range req.ChunkIDs {
		ids = append(ids, c.ChunkID)
	}
	s.store.DeleteChunks(ids)
	return okReply()
}

// --- commits ---

type commitData struct {
	JobID   uint64     `json:"jobid"`
	FileID  string     `json:"fileid"`
	Entries []ChunkRef `json:"entries"`
}

func (s *Server) commit(body []byte, legacy bool) reply {
	var c commitData
	if err := decode(body, &c); err != nil {
		return textReply(http.StatusBadRequest, "bad commit body: "+err.Error())
	}
	if c.FileID != "" {
		return textReply(http.StatusBadRequest, "a new file must not carry a fileid")
	}
	id, err := s.store.Commit(c.JobID, c.Entries, legacy)
	if err != nil {
		return textReply(http.StatusBadRequest, err.Error())
	}
	return jsonReply(map[string]string{"fileid": id})
}

func (s *Server) commitDB(r *http.Request, body []byte) reply {
	if s.legacyOnly() {
		return reply{status: http.StatusOK, body: []byte(olderServerPage), headers: map[string]string{"Content-Type": "text/html"}}
	}
	return s.commit(body, false)
}

func (s *Server) commitLegacy(r *http.Request, body []byte) reply { return s.commit(body, true) }

func (s *Server) commitES(r *http.Request, body []byte) reply {
	var c commitData
	if err := decode(body, &c); err != nil {
		return textReply(http.StatusBadRequest, "bad commit body: "+err.Error())
	}
	if err := s.store.CommitES(c.FileID, c.Entries); err != nil {
		return textReply(http.StatusBadRequest, err.Error())
	}
	return jsonReply(map[string]string{"fileid": c.FileID})
}

func (s *Server) getChunkInfo(r *http.Request, body []byte) reply {
	var p struct {
		FileID string `json:"fileid"`
	}
	if err := decode(body, &p); err != nil {
		return textReply(http.StatusBadRequest, "bad chunk-list body: "+err.Error())
	}
	list, ok := s.store.ChunkList(p.FileID)
	if !ok {
		return textReply(http.StatusNotFound, "no file "+p.FileID)
	}
	return jsonReply(list)
}

func (s *Server) deleteFile(r *http.Request, body []byte) reply {
	var req struct {
		FileID string `json:"fileid"`
		RunID  uint64 `json:"runid"`
	}
	if err := decode(body, &req); err != nil {
		return textReply(http.StatusBadRequest, "bad delete body: "+err.Error())
	}
	if !s.store.DeleteFile(req.FileID) {
		return textReply(http.StatusNotFound, "no file "+req.FileID)
	}
	return okReply()
}

// --- metadata journal ---

type metadataArg struct {
	RunID  uint64 `json:"runid"`
	TierID uint32 `json:"tierid"`
	Entry  *struct {
		FileID   string            `json:"fileid"`
		ParentID string            `json:"parentid"`
		Name     string            `json:"name"`
		IsFile   bool              `json:"isfile"`
		Metadata map[string][]byte `json:"metadata"` // base64 texts decode to bytes
	} `json:"entry"`
}

func (s *Server) putMetadata(r *http.Request, body []byte) reply {
	var arg metadataArg
	if err := decode(body, &arg); err != nil {
		return textReply(http.StatusBadRequest, "bad metadata body: "+err.Error())
	}
	if arg.Entry == nil || arg.Entry.Name == "" || arg.Entry.ParentID == "" {
		return textReply(http.StatusBadRequest, "metadata without an entry, a name or a parent")
	}
	e := Entry{ID: arg.Entry.FileID, ParentID: arg.Entry.ParentID, Name: arg.Entry.Name,
		IsFile: arg.Entry.IsFile, Metadata: arg.Entry.Metadata}
	if e.Metadata == nil {
		e.Metadata = map[string][]byte{}
	}
	id, err := s.store.PutMetadata(arg.RunID, arg.TierID, e)
	if err != nil {
		return textReply(http.StatusBadRequest, err.Error())
	}
	return jsonReply(map[string]string{"fileid": id})
}

func (s *Server) getIsPXTProcessed(r *http.Request, body []byte) reply {
	var p struct {
		FileID string `json:"fileid"`
	}
	if err := decode(body, &p); err != nil {
		return textReply(http.StatusBadRequest, "bad body: "+err.Error())
	}
	done := 0
	if s.store.IsPXTProcessed(p.FileID) {
		done = 1
	}
	return jsonReply(struct {
		FileID         string `json:"fileid"`
		IsPXTProcessed int    `json:"isPXTProcessed"`
	}{p.FileID, done})
}

func (s *Server) setIsPXTProcessed(r *http.Request, body []byte) reply {
	var p struct {
		FileID string `json:"fileid"`
	}
	if err := decode(body, &p); err != nil {
		return textReply(http.StatusBadRequest, "bad body: "+err.Error())
	}
	if !s.store.SetPXTProcessed(p.FileID) {
		return textReply(http.StatusNotFound, "no journal entry "+p.FileID)
	}
	return okReply()
}

func (s *Server) getFilePath(r *http.Request, body []byte) reply {
	var p struct {
		FileID  string `json:"fileid"`
		OnlyVol bool   `json:"onlyVol"`
	}
	if err := decode(body, &p); err != nil {
		return textReply(http.StatusBadRequest, "bad body: "+err.Error())
	}
	elems, volume, ok := s.store.FilePath(p.FileID)
	if !ok {
		return textReply(http.StatusNotFound, "no journal entry "+p.FileID)
	}
	if elems == nil {
		elems = []string{}
	}
	return jsonReply(struct {
		FileID   string   `json:"fileid"`
		FilePath []string `json:"filepath"`
		Volume   string   `json:"volume"`
	}{p.FileID, elems, volume})
}

func (s *Server) updateMetadataPXT(r *http.Request, body []byte) reply {
	var p struct {
		Name     string `json:"type"`
		ParentID string `json:"parentid"`
		IsFile   bool   `json:"isfile"`
		FileID   string `json:"fileid"`
	}
	if err := decode(body, &p); err != nil {
		return textReply(http.StatusBadRequest, "bad body: "+err.Error())
	}
	if err := s.store.Rename(p.FileID, p.Name, p.ParentID, p.IsFile); err != nil {
		return textReply(http.StatusNotFound, err.Error())
	}
	return okReply()
}
